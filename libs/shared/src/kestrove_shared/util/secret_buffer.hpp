// Byte buffers for key material and secret text. Every byte of the allocation is
// overwritten with zeros (OPENSSL_cleanse) before it is released or moved away from,
// so no code path can forget to wipe a secret. Allocations are whole pages of their own,
// left out of core dumps and locked in memory where RLIMIT_MEMLOCK allows (refusals are
// ignored: the buffer works the same, only unlocked).
#pragma once

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <utility>

namespace kestrove_shared {

class SecretBuffer {
 public:
  // Debug hook for tests: sees every allocation right after it was wiped, just before it
  // is freed, on whichever thread frees it. Set it only while no buffer is being freed;
  // null in normal runs.
  using ReleaseObserver = void (*)(const std::uint8_t* data, std::size_t capacity);
  static ReleaseObserver& release_observer() {
    static ReleaseObserver observer = nullptr;
    return observer;
  }

  SecretBuffer() = default;
  explicit SecretBuffer(std::size_t size) { resize(size); }
  SecretBuffer(std::span<const std::uint8_t> bytes) { assign(bytes); }
  SecretBuffer(const SecretBuffer& other) { assign(other.bytes()); }
  SecretBuffer(SecretBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  SecretBuffer& operator=(const SecretBuffer& other) {
    if (this != &other) assign(other.bytes());
    return *this;
  }
  SecretBuffer& operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~SecretBuffer() { release(); }

  // Replaces the content; the old allocation is wiped if a new one is needed.
  void assign(std::span<const std::uint8_t> bytes) {
    clear();
    reserve(bytes.size());
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    size_ = bytes.size();
  }
  void assign(std::string_view text) {
    assign(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // Grows by moving into a fresh allocation and wiping the old one.
  void reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    auto* fresh = allocate(capacity);
    if (size_ != 0) std::memcpy(fresh, data_, size_);
    std::size_t keep = size_;
    release();
    data_ = fresh;
    size_ = keep;
    capacity_ = capacity;
  }
  void resize(std::size_t size) {
    if (size > capacity_) reserve(size < 32 ? 32 : size);
    if (size > size_) std::memset(data_ + size_, 0, size - size_);
    if (size < size_) OPENSSL_cleanse(data_ + size, size_ - size);
    size_ = size;
  }
  void push_back(std::uint8_t byte) {
    if (size_ == capacity_) reserve(capacity_ < 32 ? 32 : capacity_ * 2);
    data_[size_++] = byte;
  }
  void append(std::span<const std::uint8_t> bytes) {
    if (size_ + bytes.size() > capacity_) reserve(std::max(size_ + bytes.size(), capacity_ * 2));
    if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  // Wipes the content but keeps the allocation.
  void clear() {
    if (data_ != nullptr) OPENSSL_cleanse(data_, capacity_);
    size_ = 0;
  }

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::span<std::uint8_t> bytes() { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }

 private:
  // Rounds `capacity` up to whole pages, which madvise and mlock work on.
  static std::uint8_t* allocate(std::size_t& capacity) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (capacity > SIZE_MAX - page) throw std::bad_alloc();
    capacity = (capacity + page - 1) / page * page;
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, capacity, MADV_DONTDUMP);
    ::mlock(p, capacity);
    return static_cast<std::uint8_t*>(p);
  }

  void release() {
    if (data_ != nullptr) {
      OPENSSL_cleanse(data_, capacity_);
      if (ReleaseObserver observer = release_observer()) observer(data_, capacity_);
      ::munlock(data_, capacity_);
      ::munmap(data_, capacity_);
    }
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Overwrites the stack just below the caller's frame. A library call that derives or
// unwraps a key leaves copies of it in its frames there, which nothing else may overwrite
// before the process ends: call this right after such a call returns, once the key is in
// its buffer. The callee frames of a derivation take a few KiB; this covers far more.
[[gnu::noinline]] inline void scrub_stack_below() {
  unsigned char area[64 << 10];
  OPENSSL_cleanse(area, sizeof area);
}

}  // namespace kestrove_shared
