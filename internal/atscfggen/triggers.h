#pragma once
// The change triggers: each keeps one derived record of a site in step with
// the site order (the stored site, its remap, parent and certificate-list
// data, its served host names, its listen-port claims, its page-rule cache
// text, its plug-in and security records, its certificate pack). A site
// operation hands the changed-field paths, the new and the old site to
// Generator::triggered inside its store transaction; the triggers whose
// rules match a path run in table order (reverse order for a removal).
//
// Thread safety: the table and the generator's triggers are built once and
// read-only afterwards; a run belongs to the task of its transaction.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/corvane/v1/node.pb.h"
#include "pkg/xerrors/error.h"
#include "pkg/xsync/context.h"

namespace atscfggen {

class Generator;

// What an action hands to the next trigger: the running context (it may
// carry the site's remap data) and the action's error.
struct ActionResult {
  xsync::Context ctx;
  xerrors::Error err;
};

class Trigger {
 public:
  virtual ~Trigger() = default;
  virtual const std::string& name() const = 0;
  virtual bool watch(const std::vector<std::string>& paths) const = 0;
  // Either site may be null.
  virtual ActionResult triggered(const xsync::Context& ctx, const corvane::v1::Site* now,
                                 const corvane::v1::Site* old) = 0;
};

using SiteAction = std::function<ActionResult(const xsync::Context&, const corvane::v1::Site&)>;
using SitePairAction =
    std::function<ActionResult(const xsync::Context&, const corvane::v1::Site& old, const corvane::v1::Site& now)>;

// apply with the new site when present, else absent with the old one.
class GeneralTrigger : public Trigger {
 public:
  GeneralTrigger(std::string id, std::vector<std::string> rules, SiteAction apply, SiteAction absent)
      : id_(std::move(id)), rules_(std::move(rules)), apply_(std::move(apply)), absent_(std::move(absent)) {}
  const std::string& name() const override { return id_; }
  bool watch(const std::vector<std::string>& paths) const override;
  ActionResult triggered(const xsync::Context& ctx, const corvane::v1::Site* now,
                         const corvane::v1::Site* old) override;

 protected:
  const std::string id_;
  const std::vector<std::string> rules_;
  const SiteAction apply_;
  const SiteAction absent_;
};

// insert (new only), apply (old and new) or absent (old only).
class AdvancedTrigger final : public GeneralTrigger {
 public:
  AdvancedTrigger(std::string id, std::vector<std::string> rules, SiteAction insert, SitePairAction apply,
                  SiteAction absent)
      : GeneralTrigger(std::move(id), std::move(rules), nullptr, std::move(absent)),
        insert_(std::move(insert)),
        applyPair_(std::move(apply)) {}
  ActionResult triggered(const xsync::Context& ctx, const corvane::v1::Site* now,
                         const corvane::v1::Site* old) override;

 private:
  const SiteAction insert_;
  const SitePairAction applyPair_;
};

using TriggerConstructor = std::function<std::unique_ptr<Trigger>(Generator&)>;

// The ten constructors, in table order.
const std::vector<TriggerConstructor>& TriggerTable();

// What successful runs leave for after the commit: whether "globalDomain"
// ran, and then the whole list of served host names (read once, by
// Generator::readDomains, after the last run of the transaction).
struct TriggerRun {
  bool globalDomainChanged = false;
  std::vector<std::string> globalDomains;
};

}  // namespace atscfggen
