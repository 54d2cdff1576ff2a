/*
 * Builds short bracketed lists of numbers for debug texts. The public formatters differ only in
 * the item writer and the length suffix they hand to shortened, which decides between the whole
 * list and its two ends. String truncation is passed on to the request types' own helper.
 */
#include "ostrelin_shared/utils/diagnostics.hpp"

#include <fmt/format.h>

#include "shared/types/ostrelin.hpp"
#include "wire/text_format.hpp"

namespace ostrelin_shared::utils {
namespace {

constexpr std::size_t kWholeUpTo = 10;
constexpr std::size_t kEdge = 5;

// Appends into one string through the item callback. With the values 1 to 11 it gives "[1, 2, 3,
// 4, 5, ..., 7, 8, 9, 10, 11] (len=11)"; an empty span gives "[]".
template <class T, class F>
std::string shortened(std::span<const T> items, bool suffix, F&& item) {
  std::string out = "[";
  auto put_range = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (i != from) out.append(", ");
      item(out, items[i]);
    }
  };
  if (items.size() <= kWholeUpTo) {
    put_range(0, items.size());
    out.push_back(']');
    return out;
  }
  // More than ten items are left here, so the two edges of five cannot overlap.
  put_range(0, kEdge);
  out.append(", ..., ");
  put_range(items.size() - kEdge, items.size());
  out.push_back(']');
  if (suffix) out.append(fmt::format(" (len={})", items.size()));
  return out;
}

void int_item(std::string& out, std::uint32_t v) {
  wire::append_uint(out, v);
}
void float_item(std::string& out, float v) {
  fmt::format_to(std::back_inserter(out), "{:.3f}", v);
}

}  // namespace

std::string format_int_vec(std::span<const std::uint32_t> items) {
  return shortened(items, true, int_item);
}

std::string format_float_vec(std::span<const float> items) {
  return shortened(items, true, float_item);
}

std::string format_float_vec_unsuffixed(std::span<const float> items) {
  return shortened(items, false, float_item);
}

std::string truncate_string(std::string_view text, std::size_t limit) {
  return shared::types::ostrelin::request::truncate_string(text, limit);
}

}  // namespace ostrelin_shared::utils
