// Bytes with the JSON reader's padding: the zeroed padding after the data wherever the
// data starts or lives, and arena pieces that stay apart, outlive their arena and move out
// when they outgrow their room, and the pages of released pieces given back.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrove_shared/util/json.hpp"

namespace json = kestrove_shared::json;

namespace {

bool padding_is_zero(const json::PaddedBytes& b) {
  const std::span<const std::uint8_t> after(b.data() + b.size(), json::padding());
  return std::ranges::all_of(after, [](std::uint8_t x) { return x == 0; });
}

// Whether the page holding `p` is in memory.
bool resident(const std::uint8_t* p) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  unsigned char in_core = 0;
  auto* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & ~(page - 1));
  return ::mincore(start, page, &in_core) == 0 && (in_core & 1) != 0;
}

void fill(json::PaddedBytes& b, std::size_t size, std::uint8_t value) {
  b.resize(size);
  std::fill(b.begin(), b.end(), value);
}

TEST(PaddedBytes, NarrowKeepsTheBytesWhereTheyLie) {
  auto b = json::PaddedBytes::copy_of(std::vector<std::uint8_t>{'x', '[', '1', ']', 'y', 'z'});
  const std::uint8_t* start = b.data();
  b.narrow(1, 3);
  EXPECT_EQ(b, std::string_view("[1]"));
  EXPECT_EQ(b.data(), start + 1);
  EXPECT_TRUE(padding_is_zero(b));
  EXPECT_TRUE(json::parse(b).has_value());
  // Out of range: nothing changes.
  b.narrow(2, 2);
  EXPECT_EQ(b, std::string_view("[1]"));
  // Growing past the room left after the offset moves the data to a new allocation.
  b.resize(b.room() + 10);
  EXPECT_EQ(b.text().substr(0, 3), "[1]");
  EXPECT_TRUE(padding_is_zero(b));
  b.narrow(0, 0);
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(padding_is_zero(b));
}

// A buffer reused record after record: after a narrowed plaintext it takes the next bytes
// from the front of the same allocation, and wipe() leaves zeros where the plaintext was.
TEST(PaddedBytes, ClearAndWipeKeepTheRoomForTheNextBytes) {
  for (const bool wiping : {false, true}) {
    SCOPED_TRACE(wiping ? "wipe" : "clear");
    json::PaddedBytes b;
    b.reserve(64);
    const std::uint8_t* front = b.data();
    fill(b, 40, 0x5A);
    b.narrow(13, 20);  // as a decrypted record lies in its envelope
    const std::uint8_t* plaintext = b.data();
    if (wiping) {
      b.wipe();
      EXPECT_TRUE(std::all_of(plaintext, plaintext + 20, [](std::uint8_t x) { return x == 0; }));
    } else {
      b.clear();
    }
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.data(), front);
    EXPECT_EQ(b.room(), 64u);
    EXPECT_TRUE(padding_is_zero(b));
    fill(b, 64, 0x11);  // the whole room again, without a new allocation
    EXPECT_EQ(b.data(), front);
    EXPECT_TRUE(padding_is_zero(b));
  }
  // Nothing to clear or wipe without a buffer.
  json::PaddedBytes none;
  none.wipe();
  EXPECT_EQ(none.capacity(), 0u);
}

TEST(PaddedArena, PiecesStayApartAndOutliveTheArena) {
  constexpr std::size_t MIB = std::size_t{1} << 20;
  const std::vector<std::size_t> rooms = {3 * MIB, 1, 0, MIB + 7, 2 * MIB};
  std::size_t total = 0;
  for (std::size_t room : rooms) total += json::PaddedArena::slot_bytes(room);

  struct Case {
    const char* name;
    std::size_t arena_bytes;
  };
  for (const Case& c :
       {Case{"every piece fits", total}, Case{"the last two pieces do not fit", 4 * MIB},
        Case{"too small for an arena", 1000}}) {
    SCOPED_TRACE(c.name);
    std::vector<json::PaddedBytes> pieces;
    {
      json::PaddedArena arena(c.arena_bytes);
      for (std::size_t i = 0; i < rooms.size(); ++i) {
        pieces.push_back(arena.take(rooms[i]));
        fill(pieces.back(), rooms[i], static_cast<std::uint8_t>(0xA0 + i));
      }
    }
    for (std::size_t i = 0; i < rooms.size(); ++i) {
      const auto& p = pieces[i];
      ASSERT_EQ(p.size(), rooms[i]);
      EXPECT_TRUE(std::ranges::all_of(p, [i](std::uint8_t x) { return x == 0xA0 + i; })) << i;
      EXPECT_TRUE(padding_is_zero(p)) << i;
    }
    // A piece that outgrows its room keeps its data in an allocation of its own, and the
    // piece after it is untouched.
    pieces[0].resize(rooms[0] + 100);
    std::fill(pieces[0].begin() + rooms[0], pieces[0].end(), 0xEE);
    EXPECT_TRUE(std::all_of(pieces[0].begin(), pieces[0].begin() + rooms[0],
                            [](std::uint8_t x) { return x == 0xA0; }));
    EXPECT_TRUE(padding_is_zero(pieces[0]));
    EXPECT_TRUE(std::ranges::all_of(pieces[1], [](std::uint8_t x) { return x == 0xA1; }));
  }
}

// Released pieces give back the pages that lie wholly in their slots, however they are
// released, while pieces sharing a page with them keep every byte.
TEST(PaddedArena, ReleasedPiecesReturnTheirPages) {
  constexpr std::size_t MIB = std::size_t{1} << 20;
  const std::vector<std::size_t> rooms = {5, MIB + 3, 7, MIB, 100, 2 * MIB + 1, 9};
  std::size_t total = 0;
  for (std::size_t room : rooms) total += json::PaddedArena::slot_bytes(room);
  json::PaddedArena arena(total);
  std::vector<json::PaddedBytes> pieces;
  for (std::size_t i = 0; i < rooms.size(); ++i) {
    pieces.push_back(arena.take(rooms[i]));
    fill(pieces.back(), rooms[i], static_cast<std::uint8_t>(0xB0 + i));
  }
  // The first, middle and last byte of each piece that goes.
  std::vector<const std::uint8_t*> gone;
  for (std::size_t i : {1, 3, 5}) {
    for (std::size_t at : {std::size_t{0}, rooms[i] / 2, rooms[i] - 1})
      gone.push_back(pieces[i].data() + at);
  }
  ASSERT_TRUE(std::ranges::all_of(gone, resident));

  pieces[1] = json::PaddedBytes();                       // assigned over
  pieces[3].resize(rooms[3] + 1);                        // outgrew its slot
  { json::PaddedBytes dropped = std::move(pieces[5]); }  // destroyed
  for (const std::uint8_t* p : gone) EXPECT_FALSE(resident(p)) << static_cast<const void*>(p);

  EXPECT_TRUE(std::all_of(pieces[3].begin(), pieces[3].begin() + rooms[3],
                          [](std::uint8_t x) { return x == 0xB3; }));
  for (std::size_t i : {0, 2, 4, 6}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(std::ranges::all_of(pieces[i], [i](std::uint8_t x) { return x == 0xB0 + i; }));
    EXPECT_TRUE(padding_is_zero(pieces[i]));
  }
}

}  // namespace
