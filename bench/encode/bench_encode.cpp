// encode_message of one 64 KiB file chunk, and the byte-array writer on a 200 KB frame.
// Throughput is counted in input bytes: file bytes for the chunk, frame bytes for the array.
//
// Each benchmark runs in two allocator modes (heap_kept:0/1). With glibc's defaults every
// buffer over 128 KiB goes back to the system when freed, so each call faults in fresh pages;
// on a virtual machine that is most of the time spent. heap_kept:1 raises the trim and mmap
// thresholds as the programs do at start-up; heap_kept:0 is glibc's default.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/allocator.hpp"
#include "json/writer.hpp"
#include "network/protocol.hpp"

namespace {

using murvex::network::Bytes;

// The allocator cannot be put back, so every heap_kept:0 run is registered before any
// heap_kept:1 run, and heap_kept:0 leaves it as the process started.
void set_heap_kept(const benchmark::State& state) {
  if (state.range(0) == 0) return;
  murvex::tune_allocator();
}

// Uniform bytes: the widest numbers and the fewest repeats, the hard case for both steps.
Bytes random_bytes(size_t n) {
  std::mt19937 gen(42);
  Bytes b(n);
  for (auto& v : b) v = static_cast<uint8_t>(gen());
  return b;
}

// Text-like bytes: what a source file or a log gives.
Bytes text_bytes(size_t n) {
  static const std::string kText =
      "int main(int argc, char** argv) {\n  return run(argc, argv) ? 0 : 1;\n}\n"
      "// Logs every connection attempt with its peer ID and the time it took.\n";
  Bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = static_cast<uint8_t>(kText[(i * 7 + i / 97) % kText.size()]);
  return b;
}

void encode_chunk(benchmark::State& state, const Bytes& data) {
  const murvex::network::ProtocolMessage chunk = murvex::network::FileChunk{"file-1", 0, data};
  set_heap_kept(state);
  size_t encoded = 0;
  for (auto _ : state) {
    auto r = murvex::network::encode_message(chunk);
    encoded = r.value().size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["encoded_bytes"] = static_cast<double>(encoded);
}

void BM_EncodeFileChunk64KiB_Random(benchmark::State& state) {
  encode_chunk(state, random_bytes(65536));
}

void BM_EncodeFileChunk64KiB_Text(benchmark::State& state) {
  encode_chunk(state, text_bytes(65536));
}

void BM_WriteByteArray200KB(benchmark::State& state) {
  const Bytes data = random_bytes(200000);
  set_heap_kept(state);
  for (auto _ : state) {
    murvex::json::Writer w(128);
    w.bytes(data);
    benchmark::DoNotOptimize(w.str().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// The document-tree way, for comparison.
void BM_NlohmannByteArray200KB(benchmark::State& state) {
  const Bytes data = random_bytes(200000);
  set_heap_kept(state);
  for (auto _ : state) {
    nlohmann::json doc = data;
    std::string s = doc.dump();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

BENCHMARK(BM_EncodeFileChunk64KiB_Random)->ArgName("heap_kept")->Arg(0);
BENCHMARK(BM_EncodeFileChunk64KiB_Text)->ArgName("heap_kept")->Arg(0);
BENCHMARK(BM_WriteByteArray200KB)->ArgName("heap_kept")->Arg(0);
BENCHMARK(BM_NlohmannByteArray200KB)->ArgName("heap_kept")->Arg(0);
BENCHMARK(BM_EncodeFileChunk64KiB_Random)->ArgName("heap_kept")->Arg(1);
BENCHMARK(BM_EncodeFileChunk64KiB_Text)->ArgName("heap_kept")->Arg(1);
BENCHMARK(BM_WriteByteArray200KB)->ArgName("heap_kept")->Arg(1);
BENCHMARK(BM_NlohmannByteArray200KB)->ArgName("heap_kept")->Arg(1);

}  // namespace

BENCHMARK_MAIN();
