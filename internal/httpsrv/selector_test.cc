/*
 * Tests the operation selector from two sides: its written-out sets are compared with the tags in
 * the compiled schema, and the built middleware is driven with calls. SetsFromSchema recomputes
 * the sets from the descriptor of the Node service. Probe supplies marking middleware and a final
 * operation that append to one shared trace, so the string returned by Run shows which groups ran
 * and in what order. The last test passes its own failing middleware, because it needs the call's
 * result and not the trace.
 */
#include "internal/httpsrv/selector.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "api/corvane/v1/node.pb.h"
#include "selector/selector.pb.h"

namespace httpsrv {
namespace {

namespace v1 = corvane::v1;
using middleware::Handler;
using middleware::Reply;
using middleware::ServerTransport;
using Set = std::set<std::string, std::less<>>;

// The operation sets as the schema declares them: a verb's "!tag" selects the
// methods without the tag; a handler without a verb runs for the methods
// tagged with its id.
std::map<std::string, Set> SetsFromSchema() {
  // StartReq only leads to its file descriptor; the lookup finds Node because the service is
  // declared in the same proto file.
  const auto* service = v1::StartReq::descriptor()->file()->FindServiceByName("Node");
  const auto& select = service->options().GetExtension(selector::select);
  // A method without the tag extension yields an empty set, which every negated verb then selects.
  auto tags_of = [](const google::protobuf::MethodDescriptor* m) {
    std::set<std::string> tags;
    if (m->options().HasExtension(selector::tag)) {
      const auto& t = m->options().GetExtension(selector::tag);
      tags.insert(t.name());
      tags.insert(t.additional().begin(), t.additional().end());
    }
    return tags;
  };
  std::map<std::string, Set> sets;
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    const std::string name = "/corvane.v1.Node/" + m->name();
    auto tags = tags_of(m);
    for (const auto& verb : select.verbs()) {
      // "!allow" gives negate = true and tag "allow", so a method is kept only when its count of
      // "allow" is 0; a plain "allow" would need a count of 1. The empty() test guards the index.
      bool negate = !verb.select().empty() && verb.select()[0] == '!';
      std::string tag = negate ? verb.select().substr(1) : verb.select();
      if (tags.count(tag) != static_cast<size_t>(negate ? 0 : 1)) continue;
      sets[verb.id()].insert(name);
    }
    if (tags.count("auth")) sets["auth"].insert(name);
  }
  return sets;
}

TEST(SelectorTest, TheSetsAreThoseTheSchemaDeclares) {
  auto sets = SetsFromSchema();
  // operator[] yields an empty set for a missing id, so a verb gone from the schema shows up as a
  // failed comparison.
  EXPECT_EQ(sets["auth"], AuthOperations());
  EXPECT_EQ(sets["rejectCall"], RejectCallOperations());
  // These counts and names do not come from the schema, so an operation added to both schema and
  // lists still fails here until the numbers are updated.
  EXPECT_EQ(AuthOperations().size(), 2u);
  EXPECT_EQ(RejectCallOperations().size(), 14u);
  EXPECT_TRUE(AuthOperations().count("/corvane.v1.Node/Update"));
  EXPECT_TRUE(AuthOperations().count("/corvane.v1.Node/SetConnectionConfig"));
}

TEST(SelectorTest, CombineOperation) {
  EXPECT_EQ(CombineOperation("/corvane.v1.Node/Update"), "/corvane.v1.Node/update");
  EXPECT_EQ(CombineOperation("Update"), "Update");
  EXPECT_EQ(CombineOperation("/corvane.v1.Node/"), "/corvane.v1.Node/");
  EXPECT_EQ(CombineOperation(""), "");
  EXPECT_EQ(CombineOperation("/a/b/Cc"), "/a/b/cc");
}

// Records which groups a call went through.
struct Probe {
  std::string trace;
  // The middleware keeps a pointer to this Probe, so the Probe must outlive every chain built from
  // it.
  middleware::Middleware Mark(char c) {
    return [this, c](Handler next) -> Handler {
      return [this, c, next](const xsync::Context& ctx, const google::protobuf::Message& m) {
        trace.push_back(c);
        return next(ctx, m);
      };
    };
  }
  // Clears the trace first, so one Probe can serve many calls. Without a transport the context
  // carries no operation name to match.
  std::string Run(const middleware::Middleware& built, const std::string& operation, const std::string& kind = "http",
                  bool with_transport = true) {
    trace.clear();
    Handler op = [this](const xsync::Context&, const google::protobuf::Message&) -> xerrors::Result<Reply> {
      trace.push_back('!');
      return Reply();
    };
    auto ctx = xsync::Context::Background();
    if (with_transport) {
      auto tr = std::make_shared<ServerTransport>();
      tr->kind = kind;
      tr->operation = operation;
      ctx = middleware::NewServerContext(ctx, tr);
    }
    (void)built(op)(ctx, v1::StartReq());
    return trace;
  }
};

TEST(SelectorTest, EachOperationPassesExactlyOneGroup) {
  Probe p;
  auto s = NewSelectorMiddleware();
  s.Add_auth({p.Mark('a'), p.Mark('A')});
  s.Add_rejectCall({p.Mark('r')});
  auto built = s.Build();
  // "aA!" also fixes the order within a list: the first middleware is the outermost, and the
  // operation runs last.
  for (const auto& op : AuthOperations()) EXPECT_EQ(p.Run(built, op), "aA!") << op;
  for (const auto& op : RejectCallOperations()) EXPECT_EQ(p.Run(built, op), "r!") << op;
  // In neither set: neither list runs; nor without a transport.
  EXPECT_EQ(p.Run(built, "/corvane.v1.Node/Nothing"), "!");
  EXPECT_EQ(p.Run(built, "/corvane.v1.Node/Update", "http", false), "!");
  // The lower-cased fallback of the HTTP transport adds no match for names
  // whose last segment is capitalised.
  EXPECT_EQ(p.Run(built, "/corvane.v1.Node/update"), "!");
  // Another transport is matched by the exact name alone.
  EXPECT_EQ(p.Run(built, "/corvane.v1.Node/Update", "grpc"), "aA!");
  EXPECT_EQ(p.Run(built, "/corvane.v1.Node/update", "grpc"), "!");
}

TEST(SelectorTest, EmptyListsAndLateAdditionsPassStraightThrough) {
  Probe p;
  auto s = NewSelectorMiddleware();
  s.Add_auth({});
  auto built = s.Build();
  s.Add_rejectCall({p.Mark('r')});  // after Build: takes no part
  // Update is matched but its list is empty; Start's list was still empty when Build ran.
  EXPECT_EQ(p.Run(built, "/corvane.v1.Node/Update"), "!");
  EXPECT_EQ(p.Run(built, "/corvane.v1.Node/Start"), "!");
}

TEST(SelectorTest, AnErrorOfAGroupEndsTheCallUnchanged) {
  auto s = NewSelectorMiddleware();
  // Never calls the handler it wraps, so the operation can't be reached through it.
  s.Add_rejectCall({[](Handler) -> Handler {
    return [](const xsync::Context&, const google::protobuf::Message&) -> xerrors::Result<Reply> {
      return xerrors::Error::New(403, "NOPE", "no");
    };
  }});
  bool reached = false;
  Handler op = [&](const xsync::Context&, const google::protobuf::Message&) -> xerrors::Result<Reply> {
    reached = true;
    return Reply();
  };
  auto tr = std::make_shared<ServerTransport>();
  tr->kind = "http";
  tr->operation = "/corvane.v1.Node/Start";
  auto r = s.Build()(op)(middleware::NewServerContext(xsync::Context::Background(), tr), v1::StartReq());
  EXPECT_FALSE(reached);
  // Stops the test here on success, since the lines below read the error.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().reason(), "NOPE");
  EXPECT_EQ(r.error().code(), 403);
}

}  // namespace
}  // namespace httpsrv
