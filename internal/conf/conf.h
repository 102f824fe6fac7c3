#pragma once
// The node configuration file and its live updates.
//
// New() loads the TOML file (path from the command line) and fills defaults.
// The Wrapper owns the live
// record: Load() hands out independent copies; Set() applies a new record
// only when every subscribed Watcher accepts it (Verify), rewrites the file in
// the canonical layout (keys sorted, plain keys before tables, two spaces of
// indentation per nesting level) and then lets every watcher adopt it
// (Commit). A refused or failed Set leaves the record and the file exactly as
// they were. The rewrite always goes to the path (whatever file is there now:
// an editor may have replaced it), through the one file writer (a temporary
// file in the same folder, synced, renamed over it), so a crash never leaves
// it empty or cut; it leaves the file readable by its owner only (0600). A
// rewrite that fails is OperationFailed with a describe text. Saving needs a
// writable folder: New() warns on the plain log when it is not.
//
// Secrets (http.accessToken, bbr.token, passwords inside URLs such as the
// broker's) never appear in error texts; Redacted() is the text form for logs.
//
// Thread safety: Load/Current may run at any time on any thread, also during a
// Set and from inside a watcher (they then see the record being replaced).
// Set and Subscript are serialised; a watcher must not call Set.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/conf/entity.h"
#include "pkg/xerrors/error.h"

namespace conf {

using entity::Conf;

// A component that takes part in configuration changes. `old` is null when a
// watcher checks its start record from its own constructor.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // Rejects the proposed record with an error; must change nothing.
  virtual xerrors::Error Verify(const Conf* old, const Conf& proposed) = 0;
  // Adopts an accepted record; cannot fail.
  virtual void Commit(const Conf* old, const Conf& accepted) = 0;
};

class Wrapper {
 public:
  ~Wrapper();
  Wrapper(const Wrapper&) = delete;
  Wrapper& operator=(const Wrapper&) = delete;

  // An independent copy of the current record.
  Conf Load() const;
  // The current record itself (immutable), for readers that only look.
  std::shared_ptr<const Conf> Current() const;
  // Fills defaults in `proposed`, asks every watcher's Verify in subscription
  // order, rewrites the file and calls every watcher's Commit.
  xerrors::Error Set(Conf proposed);
  // Appends a watcher; it must outlive the wrapper's use. No unsubscribe.
  void Subscript(Watcher* watcher);
  // Appends a watcher that the wrapper keeps alive. The watcher must not
  // hold the wrapper (directly or through what it holds): that would be a
  // cycle that keeps both, and everything they hold, for ever.
  void Subscript(std::shared_ptr<Watcher> watcher);
  // Appends a watcher that the wrapper does not keep: for components that
  // hold the wrapper, or the stores through other components that do. Once
  // the watcher is gone it is skipped.
  void SubscriptWeak(std::weak_ptr<Watcher> watcher);

  const std::string& path() const { return path_; }

 private:
  friend xerrors::Result<std::shared_ptr<Wrapper>> New(const std::string& path);
  friend std::shared_ptr<Wrapper> Adopt(const std::string& path, Conf record);
  Wrapper(std::string path, Conf initial);
  xerrors::Error Rewrite(const std::string& text);

  const std::string path_;
  std::mutex mu_;  // serialises Set and Subscript
  std::vector<Watcher*> watchers_;
  std::vector<std::shared_ptr<Watcher>> owned_;
  std::atomic<std::shared_ptr<const Conf>> current_;
};

// Opens `path` read-write (never creating it: a file the agent could not
// rewrite is refused at once), decodes it and fills defaults.
xerrors::Result<std::shared_ptr<Wrapper>> New(const std::string& path);
// A wrapper, without watchers, over a record already loaded: the one a
// running build of the agent uses, for a new build of it. The file at `path`
// is not read (it may no longer load); accepted changes are written there.
std::shared_ptr<Wrapper> Adopt(const std::string& path, Conf record);
// The same reading into a fresh record; the file is not kept open.
xerrors::Result<Conf> LoadFile(const std::string& path);
// Fills the defaults in place.
void SetDefault(Conf& c);

// Decodes TOML text (no defaults). `source` names it in error texts.
xerrors::Result<Conf> Decode(std::string_view text, std::string_view source);
// The canonical TOML text of a record (without the hidden pipe field).
std::string Encode(const Conf& c);
// Encode() with every secret masked: the text form for logs.
std::string Redacted(const Conf& c);

// The listen port of an address: the text after the first ":" (the whole text
// without one), as an unsigned 16-bit number in decimal or with a 0x, 0o, 0b
// or leading-0 base prefix.
std::optional<uint16_t> ListenPort(std::string_view listen_addr);

}  // namespace conf
