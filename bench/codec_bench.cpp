// Throughput of the codec's block routines, beside a one-step-per-byte loop
// for scale.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "codec/image_codec.hpp"

namespace {

alignas(64) std::array<std::uint8_t, rom::block_size> block{};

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
    std::uint32_t state = 0x12345678;
    for (auto _ : st) {
        scramble(block, state);
        benchmark::DoNotOptimize(block);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * rom::block_size);
}

void bm_checksum(benchmark::State& st)
{
    std::uint32_t sum = 0;
    for (auto _ : st) {
        rom::add_block_to_checksum(block, sum);
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * rom::block_size);
}

template <auto work>
void bm_block(benchmark::State& st)
{
    std::uint32_t state = 0x12345678, sum = 0;
    for (auto _ : st) {
        work(block, state, sum);
        benchmark::DoNotOptimize(block);
        benchmark::DoNotOptimize(sum);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * rom::block_size);
}

BENCHMARK(bm_scramble<per_byte_loop>)->Name("per_byte_loop");
BENCHMARK(bm_scramble<rom::scramble_block>)->Name("scramble_block");
BENCHMARK(bm_checksum)->Name("add_block_to_checksum");
BENCHMARK(bm_block<rom::encode_block>)->Name("encode_block");
BENCHMARK(bm_block<rom::decode_block>)->Name("decode_block");

}  // namespace

BENCHMARK_MAIN();
