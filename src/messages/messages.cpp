/*
 * Gives each SeededHash its own seed and hashes strings with it. The seed is a process-wide random
 * value, drawn once and lazily, plus a counter bumped at each construction, put through the mixer.
 * Keys go through the standard string hash, are XORed with that seed, and are mixed again.
 */
#include "messages/messages.hpp"

#include <atomic>
#include <functional>
#include <random>
#include <string_view>

namespace tovik::messages {
namespace {
uint64_t mix(uint64_t x) {  // splitmix64 finaliser
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}
uint64_t process_seed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (uint64_t(rd()) << 32) ^ rd();
  }();
  return seed;
}
std::atomic<uint64_t> g_counter{0};
}  // namespace

// fetch_add hands each construction its own counter value, even across threads, so two maps built
// together still get different seeds.
SeededHash::SeededHash() : seed(mix(process_seed() + g_counter.fetch_add(1))) {}

size_t SeededHash::operator()(const std::string& key) const noexcept {
  return size_t(mix(std::hash<std::string_view>{}(key) ^ seed));
}

}  // namespace tovik::messages
