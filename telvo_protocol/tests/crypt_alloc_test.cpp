// The payload cipher runs for every tunnel packet and must not allocate once a thread has made its
// first call. OpenSSL's allocator hooks can only be set before its first allocation, so this test
// owns main() and installs counting hooks before anything else touches OpenSSL. C++ allocations
// are counted as well, with the shared allocation counter.
#include "telvo_protocol/crypt/payload_cipher.hpp"

#include <gtest/gtest.h>
#include "testing/alloc_counter.hpp"
#include <openssl/crypto.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

namespace {

std::atomic<long> g_ossl_allocs{0};

// The hooks only count and forward to the C allocator, so sanitizer builds keep their checks.
void* count_malloc(std::size_t n, const char*, int) {
  ++g_ossl_allocs;
  return std::malloc(n);
}
void* count_realloc(void* p, std::size_t n, const char*, int) {
  ++g_ossl_allocs;
  return std::realloc(p, n);
}
void count_free(void* p, const char*, int) {
  std::free(p);
}

using namespace telvo_protocol::crypt::x86;

TEST(CipherAllocations, NonePerPacketAfterTheFirstCall) {
  std::mt19937 rng(7);
  std::vector<std::vector<std::uint8_t>> keys(3, std::vector<std::uint8_t>(32));
  std::vector<std::vector<std::uint8_t>> nonces(3, std::vector<std::uint8_t>(12));
  for (auto& k : keys)
    for (auto& b : k) b = static_cast<std::uint8_t>(rng());
  for (auto& n : nonces)
    for (auto& b : n) b = static_cast<std::uint8_t>(rng());
  // Room for the largest packet plus its tag, allocated before counting starts.
  std::vector<std::uint8_t> frame(1472 + 16);
  const std::size_t sizes[] = {0, 1, 64, 100, 1400, 1472};

  auto one_round = [&](std::size_t i) {
    const std::size_t len = sizes[i % std::size(sizes)];
    const auto& key = keys[i % keys.size()];
    const auto& nonce = nonces[i % nonces.size()];
    for (std::size_t j = 0; j < len; ++j) frame[j] = static_cast<std::uint8_t>(i + j);
    auto tag = client_encrypt_in_place(std::span(frame).first(len), "chacha20", key, nonce);
    if (!tag || !*tag) return false;
    std::copy((*tag)->begin(), (*tag)->end(), frame.begin() + static_cast<std::ptrdiff_t>(len));
    auto opened = client_decrypt_in_place(std::span(frame).first(len + 16), "chacha20", key, nonce);
    if (!opened || *opened != len) return false;
    for (std::size_t j = 0; j < len; ++j)
      if (frame[j] != static_cast<std::uint8_t>(i + j)) return false;
    auto plain = client_encrypt_in_place(std::span(frame).first(len), "plain", {}, {});
    return plain && !*plain;
  };

  ASSERT_TRUE(one_round(0));  // warm-up: fetches the cipher and makes this thread's context
  ASSERT_GT(g_ossl_allocs.load(), 0) << "the counting hooks are not in place";
  const long ossl_before = g_ossl_allocs.load();
  testing_support::AllocationCount cxx;
  bool all_ok = true;
  for (std::size_t i = 1; i <= 5000; ++i) all_ok = one_round(i) && all_ok;
  const long ossl_after = g_ossl_allocs.load();
  const std::size_t cxx_allocations = cxx.count();

  EXPECT_TRUE(all_ok);
  EXPECT_EQ(ossl_after - ossl_before, 0) << "OpenSSL allocations during 5000 seal/open rounds";
  EXPECT_EQ(cxx_allocations, 0u) << "C++ allocations during 5000 seal/open rounds";
}

// A refused tag costs its failure text and nothing more; the next packet allocates nothing again.
TEST(CipherAllocations, FailureDoesNotLeaveTheContextNeedingAllocations) {
  std::vector<std::uint8_t> key(32, 1), nonce(12, 2), frame(100 + 16, 3);
  auto first = client_decrypt_in_place(frame, "chacha20", key, nonce);
  ASSERT_FALSE(first.has_value());
  const long ossl_before = g_ossl_allocs.load();
  auto tag = client_encrypt_in_place(std::span(frame).first(100), "chacha20", key, nonce);
  const long ossl_after = g_ossl_allocs.load();
  ASSERT_TRUE(tag && *tag);
  EXPECT_EQ(ossl_after - ossl_before, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (CRYPTO_set_mem_functions(count_malloc, count_realloc, count_free) != 1) {
    std::fputs("OpenSSL allocated before main(); cannot install the counting hooks\n", stderr);
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
