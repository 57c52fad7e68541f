// Secrets do not linger: the secret text, the wrapping key, the data key and the purpose
// key live in self-wiping buffers, and every one of them is zero when it is released, on
// success, when unlocking fails, and when a blob fails its digest while the wrapping key
// is being derived on its own thread; in both modes, whose record threads decrypt with the
// purpose key.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "export_builder.hpp"
#include "kestrove_core/export/pipeline.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kestrove_core::export_;
using kestrove_shared::SecretBuffer;

namespace {

// Buffers are released on the derivation's thread too.
struct Released {
  std::atomic<std::size_t> count = 0;
  std::atomic<std::size_t> dirty = 0;
};
Released g_released;

void observe(const std::uint8_t* data, std::size_t capacity) {
  ++g_released.count;
  if (!std::all_of(data, data + capacity, [](std::uint8_t b) { return b == 0; }))
    ++g_released.dirty;
}

class SecretWipeTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    kestrove_core::testing::ExportBuilder b(3);
    b.add_passphrase_wrap("open sesame");
    b.add_changeset("cs-1", kestrove_core::testing::sample_changesets()[0]);
    auto built = b.build();
    ASSERT_TRUE(built.has_value());
    ASSERT_TRUE(kestrove_core::testing::write_zip(dir_ / "e.zip", built->entries).has_value());
    // The same export with one changeset byte flipped after signing.
    auto tampered = built->entries;
    tampered["changesets/cs-1.bin"][20] ^= 1;
    ASSERT_TRUE(kestrove_core::testing::write_zip(dir_ / "tampered.zip", tampered).has_value());
    auto key = kestrove_shared::base64::decode(b.public_key_base64());
    key_ = *key;
    g_released.count = 0;
    g_released.dirty = 0;
    SecretBuffer::release_observer() = observe;
  }
  void TearDown() override { SecretBuffer::release_observer() = nullptr; }

  std::expected<void, ExportError> run(std::string_view passphrase,
                                       const std::string& archive = "e.zip") {
    UnlockSecret unlock{UnlockMethod::Passphrase, SecretBuffer()};
    unlock.secret.assign(passphrase);
    ExportMode mode = RawChangeLog{};
    if (!GetParam()) mode = Reconstruct{KESTROVE_CRSQLITE_PATH};
    auto r = decrypt_archive_with_mode(dir_ / archive, dir_ / "out.json", unlock, key_, mode);
    return r;  // `unlock` (the secret) is released here too
  }

  kestrove_test::TempDir tmp_{"kestrove-wipe"};
  const fs::path dir_ = tmp_.path();
  std::vector<std::uint8_t> key_;
};

}  // namespace

TEST_P(SecretWipeTest, EverySecretIsZeroWhenReleasedOnSuccess) {
  ASSERT_TRUE(run("open sesame").has_value());
  // At least the secret, the wrapping key, the data key and the purpose key.
  EXPECT_GE(g_released.count, 4u);
  EXPECT_EQ(g_released.dirty, 0u);
}

TEST_P(SecretWipeTest, EverySecretIsZeroWhenReleasedAfterAWrongSecret) {
  auto r = run("not it");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ExportError::Kind::Unlock);
  EXPECT_GE(g_released.count, 2u);
  EXPECT_EQ(g_released.dirty, 0u);
}

TEST_P(SecretWipeTest, EverySecretIsZeroWhenReleasedAfterADigestFailure) {
  // The digest check fails while the wrapping key is derived beside it: the run waits for
  // the derivation and wipes its key before reporting the digest.
  auto r = run("open sesame", "tampered.zip");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ExportError::Kind::Digest);
  // The secret and the derived wrapping key.
  EXPECT_GE(g_released.count, 2u);
  EXPECT_EQ(g_released.dirty, 0u);
}

INSTANTIATE_TEST_SUITE_P(BothModes, SecretWipeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Raw" : "Reconstruct"; });

namespace {

// The VmFlags of the mapping that holds `address`, from /proc/self/smaps.
std::string vm_flags_of(const void* address) {
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = lo <= a && a < hi;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line + " ";
    }
  }
  return {};
}

}  // namespace

TEST(SecretBufferMemory, KeptOutOfCoreDumpsAndLockedWhereAllowed) {
  rlimit memlock{};
  getrlimit(RLIMIT_MEMLOCK, &memlock);
  bool may_lock = geteuid() == 0 || memlock.rlim_cur >= (1u << 16);
#if defined(__SANITIZE_ADDRESS__)
  may_lock = false;  // the address sanitizer turns mlock into a no-op
#endif
  // A small buffer, and one grown through several reallocations.
  SecretBuffer small;
  small.assign(std::string_view("secret"));
  SecretBuffer grown;
  for (int i = 0; i < 20000; ++i) grown.push_back(static_cast<std::uint8_t>(i));
  for (const SecretBuffer* b : {&small, &grown}) {
    std::string flags = vm_flags_of(b->data());
    ASSERT_FALSE(flags.empty());
    EXPECT_NE(flags.find(" dd "), std::string::npos) << flags;
    if (may_lock) {
      EXPECT_NE(flags.find(" lo "), std::string::npos) << flags;
    }
  }
  EXPECT_EQ(small.view(), "secret");
  EXPECT_EQ(grown.size(), 20000u);
  EXPECT_EQ(grown[19999], static_cast<std::uint8_t>(19999));
}
