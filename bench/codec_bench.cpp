// Throughput of the codec's block routines, beside a one-step-per-byte loop
// for scale.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "codec/image_codec.hpp"

namespace {

// The single buffer that every benchmark reads and rewrites, 64-byte aligned so each run starts on
// a cache-line boundary.
alignas(64) std::array<std::uint8_t, rom::block_size> block{};

// XORs each byte with key_byte(state) and advances state once per byte, with the signature
// bm_scramble expects of scramble_block.
void per_byte_loop(rom::block_span b, std::uint32_t& state)
{
    for (auto& byte : b) {
        byte ^= rom::key_byte(state);
        state = rom::step(state);
    }
}

template <auto scramble>
void bm_scramble(benchmark::State& st)
{
    // State carries across iterations, so each pass continues the key stream from where the
    // previous one stopped.
    std::uint32_t state = 0x12345678;
    for (auto _ : st) {
        scramble(block, state);
        // Makes the writes to block observable, so they cannot be optimised away.
        benchmark::DoNotOptimize(block);
    }
    // Each iteration counts block_size bytes, giving a bytes-per-second figure.
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * rom::block_size);
}

void bm_checksum(benchmark::State& st)
{
    std::uint32_t sum = 0;
    for (auto _ : st) {
        rom::add_block_to_checksum(block, sum);
        benchmark::DoNotOptimize(sum);
        // Forces the compiler to assume memory changed, so the sum over block is not hoisted out
        // of the loop.
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * rom::block_size);
}

// In place, or from `block` into another buffer, as the programs do.
template <auto work, bool in_place>
void bm_block(benchmark::State& st)
{
    static std::array<std::uint8_t, rom::block_size> out{};
    // With in_place the block is its own destination; otherwise results go to out.
    const rom::block_span to = in_place ? rom::block_span(block) : rom::block_span(out);
    std::uint32_t state = 0x12345678, sum = 0;
    for (auto _ : st) {
        work(block, to, state, sum);
        benchmark::DoNotOptimize(block);
        benchmark::DoNotOptimize(sum);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * rom::block_size);
}

BENCHMARK(bm_scramble<per_byte_loop>)->Name("per_byte_loop");
BENCHMARK(bm_scramble<rom::scramble_block>)->Name("scramble_block");
BENCHMARK(bm_checksum)->Name("add_block_to_checksum");
BENCHMARK(bm_block<rom::encode_block, true>)->Name("encode_block in place");
BENCHMARK(bm_block<rom::decode_block, true>)->Name("decode_block in place");
BENCHMARK(bm_block<rom::encode_block, false>)->Name("encode_block apart");
BENCHMARK(bm_block<rom::decode_block, false>)->Name("decode_block apart");

}  // namespace

BENCHMARK_MAIN();
