// Conversation threads: StringThread (text turns) and TokenizedThread (turns in token and
// text form), each a value with a shared Python metadata object; their JSON form, text forms,
// weight rules and the Python classes. Values are plain C++ except the metadata reference (a
// `gil::Ref`: the last one goes inside the gate), so copies and destruction of the
// *WithMetadata types need the interpreter lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "corvane_client/gil.hpp"
#include "ostrelin_shared/requests/turn.hpp"
#include "wire/types.hpp"

namespace corvane_client::thread {

namespace py = pybind11;
using ostrelin_shared::requests::TokenizedTurn;
using ostrelin_shared::requests::Turn;
using ostrelin_shared::requests::TurnContentFragment;
using ostrelin_shared::requests::TurnWeight;
using ostrelin_shared::requests::TurnWeightEnum;

inline constexpr std::string_view kAssistant = "assistant";

struct StringThread {
  std::vector<std::pair<Turn, TurnWeight>> turns;
  std::optional<wire::Uuid> uuid;
};

struct TokenizedRecipeTurn {
  TokenizedTurn tokenized;
  Turn turn;

  static TokenizedRecipeTurn assistant(std::vector<std::uint32_t> tokens, std::string text);
  static TokenizedRecipeTurn assistant_structured(std::vector<std::uint32_t> tokens,
                                                  std::string raw_text, std::string parsed_json,
                                                  std::string schema);
};

struct TokenizedThread {
  std::vector<std::pair<TokenizedRecipeTurn, TurnWeight>> turns;
  std::optional<wire::Uuid> uuid;
};

struct StringThreadWithMetadata {
  gil::Ref metadata = gil::Ref::borrow(Py_None);
  StringThread inner;
};

struct TokenizedThreadWithMetadata {
  gil::Ref metadata = gil::Ref::borrow(Py_None);
  TokenizedThread inner;
};

// Plain text of a turn: texts, "<|image|>" and structured outputs, no separators.
std::string plain_text(const Turn& turn);
// "StringThreadWithMetadata { metadata: Py(0x..), inner: StringThread { turns: [...], ... } }"
std::string debug_form(const StringThreadWithMetadata& t);

// Thread JSON: {"turns":[[turn,weight],...],"uuid":...}.
wire::Result<std::string, std::string> to_json(const StringThread& t);
wire::Result<StringThread, std::string> from_json(std::string_view text);

// A copy of a thread argument; TypeError naming the expected class otherwise.
StringThreadWithMetadata extract_string_thread(py::handle o);
TokenizedThreadWithMetadata extract_tokenized_thread(py::handle o);
// New Python objects owning the values.
py::object create_class_object(StringThreadWithMetadata value);
py::object create_class_object(TokenizedThreadWithMetadata value);

void define_string_thread(py::module_& m);
// from_dataset / from_fragments (thread_builders.cpp).
void add_builders(py::class_<StringThreadWithMetadata>& cls);
void define_tokenized_thread(py::module_& m);

}  // namespace corvane_client::thread
