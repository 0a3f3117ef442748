/*
 * These tests cover conversion between a flat K/V buffer and paged block buffers. The flat buffer
 * holds the K floats of seq_len tokens and then their V floats, with kv_dim = heads × head_dim
 * floats per token. The paged form has one buffer each for K and V, with the token count rounded
 * up to whole blocks and the padding filled with 0.0. flat_to_paged and paged_to_flat convert in
 * one step. paged_layout with write_paged, and flat_part with write_flat, first size the
 * conversion and then write into buffers the caller provides. The tests check results index by
 * index, check the exact error texts of both forms, and check that a round trip gives back the
 * input.
 */
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "convert/layout_convert.h"

namespace cdw_convert {
namespace {

using Floats = std::vector<float>;

// Used as a block size or seq_len to reach the overflow and allocation checks.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// 1, 2, 3, ...: every position recognisable, none equal to the 0.0 fill.
Floats counting(size_t n) {
  // Whole numbers up to 2^24 are exact floats, and the largest buffer here (2 × 2048 × 8 × 16 =
  // 524288) stays well below that, so equality comparisons are exact.
  Floats v(n);
  std::iota(v.begin(), v.end(), 1.0f);
  return v;
}

Floats concat(Floats a, const Floats& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// 20 floats with kv_dim 2 make 5 tokens. Blocks of 4 give 8 token slots, so each buffer holds 16
// floats: the 10 real ones, then 6 zeros for 3 padding tokens.
TEST(FlatToPaged, FiveTokensInBlocksOfFourPadTheLastBlock) {
  const Floats flat = counting(20);  // seq_len 5, one head of dimension 2
  const auto paged = flat_to_paged(flat, 1, 2, 4);
  ASSERT_TRUE(paged.has_value()) << paged.error().message();
  EXPECT_EQ(paged->k_blocks, concat(Floats(flat.begin(), flat.begin() + 10), Floats(6, 0.0f)));
  EXPECT_EQ(paged->v_blocks, concat(Floats(flat.begin() + 10, flat.end()), Floats(6, 0.0f)));
}

// 36 floats with kv_dim 6 make 3 tokens. Blocks of 2 give 2 blocks and 4 slots (24 floats), and
// the fourth slot is padding.
TEST(FlatToPaged, FourAxisIndexingMatchesTokenHeadPosition) {
  const uint64_t heads = 2, head_dim = 3, block = 2, seq_len = 3, kv_dim = heads * head_dim;
  const Floats flat = counting(2 * seq_len * kv_dim);
  const auto paged = flat_to_paged(flat, heads, head_dim, block);
  ASSERT_TRUE(paged.has_value());
  const uint64_t num_blocks = 2;
  ASSERT_EQ(paged->k_blocks.size(), num_blocks * block * kv_dim);
  for (uint64_t b = 0; b < num_blocks; ++b) {
    for (uint64_t t = 0; t < block; ++t) {
      for (uint64_t h = 0; h < heads; ++h) {
        for (uint64_t d = 0; d < head_dim; ++d) {
          const uint64_t token = b * block + t;
          // Block-major, then token, head and dimension: this equals token × kv_dim + h × head_dim
          // + d. So each half keeps its flat order and only gains padding.
          const uint64_t at = ((b * block + t) * heads + h) * head_dim + d;
          const uint64_t in_part = token * kv_dim + h * head_dim + d;
          const float want_k = token < seq_len ? flat[in_part] : 0.0f;
          const float want_v = token < seq_len ? flat[seq_len * kv_dim + in_part] : 0.0f;
          EXPECT_EQ(paged->k_blocks[at], want_k) << b << "," << t << "," << h << "," << d;
          EXPECT_EQ(paged->v_blocks[at], want_v) << b << "," << t << "," << h << "," << d;
        }
      }
    }
  }
}

// length is the float count of the flat input; each case fills it with 1.0.
struct ErrorCase {
  const char* name;
  size_t length;
  uint64_t heads, head_dim, block_size;
  const char* message;  // without the "invalid argument: " prefix
};

// The zero checks come before the length check, so a zero block_size is refused even for empty
// input. Worked overflows: 2^32 × 2^32 = 2^64. 2^32 × 2^31 = 2^63, which doubled is 2^64. One
// block of 2^63 tokens × kv_dim 2 is 2^64. The last case's u64 max floats fit in 64 bits but are
// still refused.
const ErrorCase kFlatErrors[] = {
    {"zero heads", 4, 0, 2, 4, "num_kv_heads, head_dim, block_size must all be > 0"},
    {"zero head_dim", 4, 1, 0, 4, "num_kv_heads, head_dim, block_size must all be > 0"},
    {"zero block_size, empty input", 0, 1, 2, 0, "num_kv_heads, head_dim, block_size must all be > 0"},
    {"length not a multiple", 10, 1, 2, 4, "flat_kv length 10 is not a multiple of 2 * num_kv_heads * head_dim = 4"},
    {"odd length, one float per token", 3, 1, 1, 1,
     "flat_kv length 3 is not a multiple of 2 * num_kv_heads * head_dim = 2"},
    {"kv_dim overflows", 0, uint64_t{1} << 32, uint64_t{1} << 32, 1,
     "2 * num_kv_heads * head_dim overflows 64 bits (num_kv_heads=4294967296, head_dim=4294967296)"},
    {"doubled stride overflows", 0, uint64_t{1} << 32, uint64_t{1} << 31, 1,
     "2 * num_kv_heads * head_dim overflows 64 bits (num_kv_heads=4294967296, head_dim=2147483648)"},
    {"padded size overflows", 4, 2, 1, uint64_t{1} << 63,
     "paged block buffers of 1 blocks x 9223372036854775808 tokens x kv_dim 2 floats overflow 64 bits"},
    {"padded size beyond any buffer", 2, 1, 1, kU64Max,
     "paged block buffers of 18446744073709551615 floats each cannot be allocated (seq_len=1, "
     "block_size=18446744073709551615)"},
};

TEST(FlatToPaged, RefusesBadSizesWithTheirMessages) {
  for (const ErrorCase& c : kFlatErrors) {
    SCOPED_TRACE(c.name);
    const Floats flat(c.length, 1.0f);
    const auto paged = flat_to_paged(flat, c.heads, c.head_dim, c.block_size);
    ASSERT_FALSE(paged.has_value());
    EXPECT_EQ(paged.error().message(), std::string("invalid argument: ") + c.message);
  }
}

// Empty input has seq_len 0 and hence zero blocks, so even the largest block size neither
// overflows nor allocates.
TEST(FlatToPaged, EmptyInputGivesEmptyBlocksWhateverTheBlockSize) {
  for (uint64_t block_size : {uint64_t{1}, uint64_t{16}, kU64Max}) {
    const auto paged = flat_to_paged({}, 8, 128, block_size);
    ASSERT_TRUE(paged.has_value());
    EXPECT_TRUE(paged->k_blocks.empty());
    EXPECT_TRUE(paged->v_blocks.empty());
  }
}

TEST(FlatToPaged, PaddingTheSystemCannotAllocateIsAnError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer stops the process on an allocation this large";
#else
  // 2^44 floats (64 TiB) per buffer: addressable, but no allocator grants it.
  const auto paged = flat_to_paged(Floats{1.0f, 2.0f}, 1, 1, uint64_t{1} << 44);
  ASSERT_FALSE(paged.has_value());
  EXPECT_EQ(paged.error().message(),
            "invalid argument: paged block buffers of 17592186044416 floats each cannot be allocated "
            "(seq_len=1, block_size=17592186044416)");
#endif
}

// seq_len 3 × kv_dim 2 takes the first 6 floats of each buffer, so the output is 1 to 6 and then
// -1, -1, -1, 7, 7, 7. The remaining floats are ignored.
TEST(PagedToFlat, TakesTheFirstTokensOfEachBufferAndIgnoresTheRest) {
  const Floats k = counting(16);
  const Floats v = concat(Floats(3, -1.0f), Floats(13, 7.0f));
  const auto flat = paged_to_flat(k, v, 3, 1, 2);
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(*flat, (Floats{1, 2, 3, 4, 5, 6, -1, -1, -1, 7, 7, 7}));

  const auto empty = paged_to_flat({}, {}, 0, 4, 4);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

struct PagedErrorCase {
  const char* name;
  size_t k_len, v_len;
  uint64_t seq_len, heads, head_dim;
  const char* message;
};

// Zero heads are refused even when seq_len is 0. Capacity means seq_len × kv_dim must fit in each
// buffer on its own: 9 × 2 = 18 > 16, 6 × 2 = 12 > 10 and 2 × 2 = 4 > 3. An overflowing seq_len ×
// kv_dim is reported as exceeding capacity, whereas an overflowing kv_dim gets its own message.
const PagedErrorCase kPagedErrors[] = {
    {"zero heads", 4, 4, 0, 0, 2, "num_kv_heads and head_dim must be > 0"},
    {"zero head_dim", 4, 4, 1, 1, 0, "num_kv_heads and head_dim must be > 0"},
    {"beyond both", 16, 16, 9, 1, 2, "seq_len=9 exceeds block buffer capacity (k=16, v=16, kv_dim=2)"},
    {"beyond v only", 16, 10, 6, 2, 1, "seq_len=6 exceeds block buffer capacity (k=16, v=10, kv_dim=2)"},
    {"beyond k only", 3, 16, 2, 1, 2, "seq_len=2 exceeds block buffer capacity (k=3, v=16, kv_dim=2)"},
    {"seq_len x kv_dim overflows", 16, 16, kU64Max, 2, 2,
     "seq_len=18446744073709551615 exceeds block buffer capacity (k=16, v=16, kv_dim=4)"},
    {"kv_dim overflows", 16, 16, 0, kU64Max, 2,
     "num_kv_heads * head_dim overflows 64 bits (num_kv_heads=18446744073709551615, head_dim=2)"},
};

TEST(PagedToFlat, RefusesBadSizesWithTheirMessages) {
  for (const PagedErrorCase& c : kPagedErrors) {
    SCOPED_TRACE(c.name);
    const Floats k(c.k_len, 1.0f), v(c.v_len, 1.0f);
    const auto flat = paged_to_flat(k, v, c.seq_len, c.heads, c.head_dim);
    ASSERT_FALSE(flat.has_value());
    EXPECT_EQ(flat.error().message(), std::string("invalid argument: ") + c.message);
  }
}

TEST(LayoutConvert, RoundTripRestoresTheFlatBuffer) {
  struct Shape {
    uint64_t seq_len, heads, head_dim, block_size;
  };
  // The shapes cover zero tokens, single-token blocks and a block far longer than the sequence.
  const Shape shapes[] = {{0, 1, 1, 1},  {1, 1, 1, 1},  {5, 1, 2, 4},   {8, 2, 4, 4},
                          {7, 4, 8, 16}, {33, 2, 3, 1}, {3, 1, 1, 1000}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(::testing::Message() << s.seq_len << " tokens, " << s.heads << "x" << s.head_dim << ", block "
                                      << s.block_size);
    const Floats flat = counting(2 * s.seq_len * s.heads * s.head_dim);
    const auto paged = flat_to_paged(flat, s.heads, s.head_dim, s.block_size);
    ASSERT_TRUE(paged.has_value());
    const auto back = paged_to_flat(paged->k_blocks, paged->v_blocks, s.seq_len, s.heads, s.head_dim);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, flat);
  }
}

// The two-step forms write into buffers the caller allocated, which may hold
// anything: every float must be set, and to what the one-step forms give.
TEST(LayoutConvert, WritersSetEveryFloatOfTheCallersBuffers) {
  struct Shape {
    uint64_t seq_len, heads, head_dim, block_size;
  };
  const Shape shapes[] = {{0, 1, 1, 4},  {1, 1, 1, 1},    {5, 1, 2, 4},     {8, 2, 4, 4},
                          {7, 4, 8, 16}, {3, 1, 1, 1000}, {2048, 8, 16, 16}};
  // No counted value or padding zero equals -7.5, so any float a writer leaves unset makes the
  // comparison fail.
  constexpr float kGarbage = -7.5f;
  for (const Shape& s : shapes) {
    SCOPED_TRACE(::testing::Message() << s.seq_len << " tokens, " << s.heads << "x" << s.head_dim << ", block "
                                      << s.block_size);
    const Floats flat = counting(2 * s.seq_len * s.heads * s.head_dim);
    const auto layout = paged_layout(flat.size(), s.heads, s.head_dim, s.block_size);
    ASSERT_TRUE(layout.has_value());
    // layout->padded is the float count of one paged buffer, K or V.
    Floats k(layout->padded, kGarbage), v(layout->padded, kGarbage);
    write_paged(flat, *layout, k, v);
    const auto paged = flat_to_paged(flat, s.heads, s.head_dim, s.block_size);
    ASSERT_TRUE(paged.has_value());
    EXPECT_EQ(k, paged->k_blocks);
    EXPECT_EQ(v, paged->v_blocks);

    const auto part = flat_part(k.size(), v.size(), s.seq_len, s.heads, s.head_dim);
    ASSERT_TRUE(part.has_value());
    // flat_part gives the float count of one half, so the flat buffer takes twice that.
    Floats back(2 * *part, kGarbage);
    write_flat(k, v, *part, back);
    EXPECT_EQ(back, flat);
  }
}

TEST(LayoutConvert, TwoStepSizesReportTheOneStepErrors) {
  for (const ErrorCase& c : kFlatErrors) {
    SCOPED_TRACE(c.name);
    const auto layout = paged_layout(c.length, c.heads, c.head_dim, c.block_size);
    // Whichever step reports the problem, sizing or the later allocation via
    // paged_buffers_unavailable, the text must match the one-step form's.
    const std::string message = layout ? paged_buffers_unavailable(*layout).message() : layout.error().message();
    EXPECT_EQ(message, std::string("invalid argument: ") + c.message);
  }
  for (const PagedErrorCase& c : kPagedErrors) {
    SCOPED_TRACE(c.name);
    const auto part = flat_part(c.k_len, c.v_len, c.seq_len, c.heads, c.head_dim);
    ASSERT_FALSE(part.has_value());
    EXPECT_EQ(part.error().message(), std::string("invalid argument: ") + c.message);
  }
  EXPECT_EQ(flat_buffer_unavailable(12).message(), "invalid argument: a flat buffer of 12 floats cannot be allocated");
}

}  // namespace
}  // namespace cdw_convert
