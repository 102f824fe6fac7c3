#pragma once
// Per-thread reusable buffers for per-request scratch state. A request that
// reads its fields into strings would allocate them anew each time; leasing a
// set the thread used for an earlier request keeps the grown capacity, so
// once the buffers have reached the requests' sizes no allocation is left.
//
// BufferLease<Store> takes one of the calling thread's kSlots stores of that
// type that no other lease holds, or (when all are held: a thread that keeps
// several requests' state at once) a store of its own, freed with the lease.
// `Store` is default-constructible; what a released store holds stays for
// the next lease, which must not read it as its own.
//
// Thread safety: a lease is used by one thread at a time. It may be released
// on another thread than the one that took it (the store is handed back with
// an atomic flag), but must not outlive the thread that took it.
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace cdn_common {

template <typename Store, size_t kSlots = 2>
class BufferLease {
 public:
  BufferLease() {
    for (Slot& slot : threadSlots()) {
      if (!slot.busy.load(std::memory_order_relaxed) && !slot.busy.exchange(true, std::memory_order_acquire)) {
        slot_ = &slot;
        store_ = &slot.store;
        return;
      }
    }
    own_ = std::make_unique<Store>();
    store_ = own_.get();
  }
  ~BufferLease() {
    if (slot_ != nullptr) slot_->busy.store(false, std::memory_order_release);
  }
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;

  Store& operator*() const { return *store_; }
  Store* operator->() const { return store_; }
  // Whether the store is one of the thread's (kept after the lease), rather
  // than the lease's own.
  bool reused() const { return slot_ != nullptr; }

 private:
  struct Slot {
    Store store;
    std::atomic<bool> busy{false};
  };
  static std::array<Slot, kSlots>& threadSlots() {
    thread_local std::array<Slot, kSlots> slots;
    return slots;
  }

  Slot* slot_ = nullptr;
  Store* store_ = nullptr;
  std::unique_ptr<Store> own_;
};

// A kept buffer that one huge request grew beyond this is let go rather
// than held by the thread.
inline constexpr size_t kKeptBufferCapacity = 16 * 1024;
inline void trimKeptBuffer(std::string& buffer) {
  if (buffer.capacity() > kKeptBufferCapacity) std::string().swap(buffer);
}

}  // namespace cdn_common
