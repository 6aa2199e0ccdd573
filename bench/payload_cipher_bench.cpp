// Per-packet cost of the payload cipher on one session: sealing, and opening, a packet with the
// session's key and nonce, packet after packet on one thread, as the uplink and the engine do.
// The floor, measured in the same run, is the packet's own work, which no payload cipher can
// avoid: a ChaCha20-Poly1305 context keyed once and given only the nonce, the packet and the tag
// for each packet. The ratio of BM_Seal and BM_Open (the session entries the packet path uses)
// to it is what the payload cipher adds (argument checks, finding its thread's context holding
// the key); BM_SealPerCall and BM_OpenPerCall are the client_ entries, which key the context for
// each call and wipe it after.
//
// Two more roads set it in proportion. BM_*RekeyedEachPacketFloor keys a context for every packet
// and overwrites the key in it afterwards: the whole cost of a cipher that keeps no key between
// packets. BM_*TwoSessions alternates two keys packet by packet on one thread (a relay serving two
// clients), the payload cipher's worst case for keeping a key.
//
// Opening destroys the sealed bytes, so every open case copies the sealed packet back first,
// floors included.
#include "bench_support.hpp"

#include "telvo_protocol/common/openssl.hpp"
#include "telvo_protocol/crypt/payload_cipher.hpp"

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

namespace {

using bench_support::Bytes;
using telvo_protocol::crypt::x86::Tag;
namespace x86 = telvo_protocol::crypt::x86;

constexpr std::size_t kTagLength = 16;

const Bytes& kKey = bench_support::session_key();
const Bytes& kNonce = bench_support::session_nonce();
const Bytes kOtherKey = bench_support::pattern(32, 0x55);

const EVP_CIPHER* chacha20_poly1305() {
  static const telvo_protocol::ossl::CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr));
  return cipher.get();
}

// A bare OpenSSL context. `rekey` on: the key goes in with every packet and is overwritten after
// it; off: the key goes in once and each packet brings only its nonce.
class BareContext {
 public:
  BareContext(const Bytes& key, bool rekey) : ctx_(EVP_CIPHER_CTX_new()), key_(key), rekey_(rekey) {
    ok_ = ctx_ && chacha20_poly1305() != nullptr &&
          EVP_CipherInit_ex2(ctx_.get(), chacha20_poly1305(), rekey ? nullptr : key.data(), nullptr, 1, nullptr) == 1;
  }

  bool run(bool encrypt, std::span<std::uint8_t> data, Tag& tag) {
    if (!ok_) return false;
    EVP_CIPHER_CTX* ctx = ctx_.get();
    if (EVP_CipherInit_ex2(ctx, nullptr, rekey_ ? key_.data() : nullptr, kNonce.data(), encrypt ? 1 : 0, nullptr) != 1)
      return false;
    bool ok = encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagLength, tag.data()) == 1;
    int len = 0;
    if (ok && !data.empty())
      ok = EVP_CipherUpdate(ctx, data.data(), &len, data.data(), static_cast<int>(data.size())) == 1;
    unsigned char final_block[kTagLength];
    ok = ok && EVP_CipherFinal_ex(ctx, final_block, &len) == 1;
    if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagLength, tag.data()) == 1;
    if (rekey_) {
      static constexpr unsigned char kZeroKey[32] = {};
      EVP_CipherInit_ex2(ctx, nullptr, kZeroKey, nullptr, -1, nullptr);
    }
    return ok;
  }

 private:
  telvo_protocol::ossl::CipherCtxPtr ctx_;
  const Bytes& key_;
  bool rekey_;
  bool ok_ = false;
};

// Which entries a case calls.
enum class Entry { Session, SessionTwoKeys, PerCall };

bool seal(std::span<std::uint8_t> data, const Bytes& key, Tag& tag, Entry entry = Entry::Session) {
  auto sealed = entry == Entry::PerCall ? x86::client_encrypt_in_place(data, "chacha20", key, kNonce)
                                        : x86::session_encrypt_in_place(data, "chacha20", key, kNonce);
  if (!sealed || !*sealed) return false;
  tag = **sealed;
  return true;
}

// `packet` sealed under `key`, its tag appended.
Bytes sealed_packet(const Bytes& packet, const Bytes& key) {
  Bytes out = packet;
  Tag tag{};
  if (!seal(out, key, tag)) return {};
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

Bytes packet_of(const benchmark::State& state) {
  return bench_support::ipv4_udp(static_cast<std::size_t>(state.range(0)), {10, 0, 0, 2}, 40000, {198, 51, 100, 7},
                                 5000);
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_SealFloor(benchmark::State& state, Entry floor) {
  const bool rekey = floor == Entry::PerCall;
  Bytes buffer = packet_of(state);
  BareContext bare(kKey, rekey);
  // The floor must be the same cipher: its first packets must seal to the payload cipher's bytes.
  Tag tag{};
  for (int i = 0; i < 2; ++i) {
    Bytes check = buffer;
    Tag check_tag{};
    if (!bare.run(true, buffer, tag) || !seal(check, kKey, check_tag) || buffer != check || tag != check_tag) {
      state.SkipWithError("the bare context does not seal as the payload cipher does");
      return;
    }
  }
  for (auto _ : state) {
    if (!bare.run(true, buffer, tag)) {
      state.SkipWithError("seal failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::DoNotOptimize(tag);
  }
  set_bytes(state);
}

void BM_OpenFloor(benchmark::State& state, Entry floor) {
  const bool rekey = floor == Entry::PerCall;
  const Bytes sealed = sealed_packet(packet_of(state), kKey);
  const std::size_t text = sealed.size() - kTagLength;
  Bytes buffer(sealed.size());
  BareContext bare(kKey, rekey);
  for (auto _ : state) {
    std::memcpy(buffer.data(), sealed.data(), sealed.size());
    Tag tag;
    std::memcpy(tag.data(), buffer.data() + text, kTagLength);
    if (!bare.run(false, std::span(buffer).first(text), tag)) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  set_bytes(state);
}

// The product's sealing, with one key or with two sessions' keys in turn.
void BM_Seal(benchmark::State& state, Entry entry) {
  const bool two_sessions = entry == Entry::SessionTwoKeys;
  Bytes buffer = packet_of(state);
  const Bytes* keys[] = {&kKey, two_sessions ? &kOtherKey : &kKey};
  std::size_t turn = 0;
  Tag tag{};
  for (auto _ : state) {
    if (!seal(buffer, *keys[turn ^= 1], tag, entry)) {
      state.SkipWithError("seal failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::DoNotOptimize(tag);
  }
  set_bytes(state);
}

void BM_Open(benchmark::State& state, Entry entry) {
  const bool two_sessions = entry == Entry::SessionTwoKeys;
  const Bytes packet = packet_of(state);
  const Bytes sealed[] = {sealed_packet(packet, kKey), sealed_packet(packet, two_sessions ? kOtherKey : kKey)};
  const Bytes* keys[] = {&kKey, two_sessions ? &kOtherKey : &kKey};
  Bytes buffer(sealed[0].size());
  std::size_t turn = 0;
  for (auto _ : state) {
    turn ^= 1;
    std::memcpy(buffer.data(), sealed[turn].data(), buffer.size());
    auto opened = entry == Entry::PerCall ? x86::client_decrypt_in_place(buffer, "chacha20", *keys[turn], kNonce)
                                          : x86::session_decrypt_in_place(buffer, "chacha20", *keys[turn], kNonce);
    if (!opened || *opened != packet.size()) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  set_bytes(state);
}

}  // namespace

int main(int argc, char** argv) {
  // Each size's cases run side by side, so that a busy machine's drift falls on all of them; with
  // --benchmark_repetitions (and --benchmark_enable_random_interleaving) the minimum is the figure
  // least disturbed by other work.
  const auto min = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  struct Case {
    const char* name;
    void (*run)(benchmark::State&, Entry);
    Entry flag;
  };
  const Case cases[] = {
      {"BM_SealFloor", BM_SealFloor, Entry::Session},
      {"BM_Seal", BM_Seal, Entry::Session},
      {"BM_SealTwoSessions", BM_Seal, Entry::SessionTwoKeys},
      {"BM_SealPerCall", BM_Seal, Entry::PerCall},
      {"BM_SealRekeyedEachPacketFloor", BM_SealFloor, Entry::PerCall},
      {"BM_OpenFloor", BM_OpenFloor, Entry::Session},
      {"BM_Open", BM_Open, Entry::Session},
      {"BM_OpenTwoSessions", BM_Open, Entry::SessionTwoKeys},
      {"BM_OpenPerCall", BM_Open, Entry::PerCall},
      {"BM_OpenRekeyedEachPacketFloor", BM_OpenFloor, Entry::PerCall},
  };
  for (const std::int64_t size : {64, 1400}) {
    for (const auto& [name, run, flag] : cases)
      benchmark::RegisterBenchmark(name, run, flag)->Arg(size)->ComputeStatistics("min", min);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
