// The proxy loads each plug-in with dlopen(RTLD_NOW | RTLD_LOCAL). Two such
// modules linking libtavrel_shared.so must reach one holder, one lock and one
// Lua matcher, and see each other's loads.

#include <dlfcn.h>

#include <gtest/gtest.h>

namespace {

class Module {
 public:
  explicit Module(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
  ~Module() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  bool loaded() const { return handle_ != nullptr; }
  template <typename Fn>
  Fn* fn(const char* name) const {
    return reinterpret_cast<Fn*>(dlsym(handle_, name));
  }
  const void* address(const char* getter) const {
    auto* get = fn<const void*()>(getter);
    return get != nullptr ? get() : nullptr;
  }

 private:
  void* handle_;
};

TEST(SharedInstanceTest, PluginModulesShareOneHolderLockAndMatcher) {
  Module a(TAVREL_PROBE_A);
  Module b(TAVREL_PROBE_B);
  ASSERT_TRUE(a.loaded()) << dlerror();
  ASSERT_TRUE(b.loaded()) << dlerror();

  // The modules are separate: their own statics differ.
  ASSERT_NE(a.address("tavrel_probe_private"), b.address("tavrel_probe_private"));

  for (const char* getter : {"tavrel_probe_holder", "tavrel_probe_lock", "tavrel_probe_matcher",
                             "tavrel_probe_ip_location", "tavrel_probe_firewall_log", "tavrel_probe_packet_filter"}) {
    SCOPED_TRACE(getter);
    ASSERT_NE(a.address(getter), nullptr);
    EXPECT_EQ(a.address(getter), b.address(getter));
  }
}

TEST(SharedInstanceTest, RecordsLoadedThroughOneModuleAreSeenByTheOther) {
  Module a(TAVREL_PROBE_A);
  Module b(TAVREL_PROBE_B);
  ASSERT_TRUE(a.loaded() && b.loaded()) << dlerror();

  auto* load = a.fn<int(const char*)>("tavrel_probe_load");
  auto* timeout = b.fn<int(const char*)>("tavrel_probe_origin_timeout");
  ASSERT_NE(load, nullptr);
  ASSERT_NE(timeout, nullptr);

  ASSERT_EQ(load(TAVREL_TESTDATA_DIR "/node_with_sites"), 1);
  EXPECT_EQ(timeout("a.example.com"), 15000);
}

}  // namespace
