/*
 * Turns the JSON fault script into a Script, rejecting what it doesn't recognise. Each accepted
 * key is paired with a Setter, a function that checks one JSON value and stores it in a bound
 * variable. apply walks an object and runs the setter for each key; the sections nest by being
 * setters that call apply themselves. parse_script builds these tables over a local Script and a
 * few temporaries, runs the top one, and then converts the temporaries into their final fields.
 * Setters hold references, so they must not outlive those locals.
 */
#include "worker_sim/script.hpp"

#include <boost/json.hpp>
#include <functional>
#include <limits>
#include <map>

namespace worker_sim {
namespace {

namespace json = boost::json;

using Setter = std::function<bool(const json::value&)>;

// Accepts an integer only if it is non-negative and fits T: 300 is refused for an 8-bit target,
// and 5.0 is refused because it parses as a double. On an overflow out has already been written,
// so a caller must discard it when the result is false.
template <class T>
bool unsigned_into(const json::value& v, T& out) {
  if (v.is_uint64()) {
    out = static_cast<T>(v.get_uint64());
    return v.get_uint64() <= std::numeric_limits<T>::max();
  }
  // Boost.JSON stores an integer as int64 when it fits and as uint64 only above that range, so
  // ordinary small numbers arrive through this branch.
  if (v.is_int64() && v.get_int64() >= 0) {
    out = static_cast<T>(v.get_int64());
    return static_cast<std::uint64_t>(v.get_int64()) <= std::numeric_limits<T>::max();
  }
  return false;
}

template <class T>
Setter number(T& out) {
  return [&out](const json::value& v) { return unsigned_into(v, out); };
}
// Reads into a local first, so the optional stays empty when the value is bad; once set, even 0
// differs from an absent key.
template <class T>
Setter optional_number(std::optional<T>& out) {
  return [&out](const json::value& v) {
    T n{};
    if (!unsigned_into(v, n)) return false;
    out = n;
    return true;
  };
}
Setter millis(std::chrono::milliseconds& out) {
  return [&out](const json::value& v) {
    std::uint64_t n = 0;
    if (!unsigned_into(v, n)) return false;
    out = std::chrono::milliseconds(n);
    return true;
  };
}
Setter flag(bool& out) {
  return [&out](const json::value& v) {
    if (!v.is_bool()) return false;
    out = v.get_bool();
    return true;
  };
}
Setter text(std::string& out) {
  return [&out](const json::value& v) {
    if (!v.is_string()) return false;
    out = std::string(v.get_string());
    return true;
  };
}
Setter optional_text(std::optional<std::string>& out) {
  return [&out](const json::value& v) {
    if (!v.is_string()) return false;
    out = std::string(v.get_string());
    return true;
  };
}

// Stops at the first problem and names it with its section, such as "faults: unknown key `gap`" or
// "faults.gaps: bad value". Keys that are absent leave their targets at the defaults; keys handled
// before the failure have already been stored.
wire::Status<std::string> apply(const json::value& v, std::string_view where,
                                const std::map<std::string, Setter, std::less<>>& setters) {
  if (!v.is_object()) return wire::unexpected(std::string(where) + ": expected an object");
  for (const auto& [key, value] : v.get_object()) {
    // std::less<> on the map allows the lookup by string_view, without building a std::string for
    // each key.
    auto it = setters.find(std::string_view(key));
    if (it == setters.end()) {
      return wire::unexpected(std::string(where) + ": unknown key `" + std::string(key) + "`");
    }
    if (!it->second(value)) {
      return wire::unexpected(std::string(where) + "." + std::string(key) + ": bad value");
    }
  }
  return {};
}

// The status range is tested after the object is applied, so it holds for the default status too
// when the key is absent. The inner error text is dropped: a status of 99 in refuse is reported as
// "handshake.refuse: bad value".
Setter refusal(Refusal& out) {
  return [&out](const json::value& v) {
    return apply(v, "refusal",
                 {{"status", number(out.status)},
                  {"error_message", optional_text(out.error_message)},
                  {"body", text(out.body)}})
               .has_value() &&
           out.status >= 100 && out.status <= 599;
  };
}

}  // namespace

// Returns either a whole Script or one error text; a partly filled Script never leaves the
// function, which is why setters may write before a later key fails.
wire::Result<Script, std::string> parse_script(std::string_view source) {
  boost::system::error_code ec;
  json::value root = json::parse(source, ec);
  if (ec) return wire::unexpected("script: " + ec.message());
  Script s;
  auto& h = s.handshake;
  auto& se = s.session;
  auto& f = s.faults;
  // These four hold values that need a second step after parsing, because their final fields
  // differ in form from what the script spells.
  std::optional<Refusal> refuse;
  std::string subprotocol;
  std::optional<std::uint16_t> close_code;
  bool close_frame = false;
  const std::map<std::string, Setter, std::less<>> handshake{
      {"refuse",
       [&](const json::value& v) {
         // The optional must hold a value before refusal binds a reference to it; an empty object
         // still counts as a request to refuse, with the default status and body.
         refuse.emplace();
         return refusal(*refuse)(v);
       }},
      {"refuse_times", optional_number(h.refuse_times)},
      {"subprotocol", text(subprotocol)},
      {"stall_ms", millis(h.stall)},
  };
  const std::map<std::string, Setter, std::less<>> session{
      {"log_events", number(se.log_events)},
      {"schema_text", optional_text(se.schema_text)},
      {"log_before_schema", flag(se.log_before_schema)},
      {"error", optional_text(se.error)},
      {"session_id_delay_ms", millis(se.session_id_delay)},
      {"never_send_session_id", flag(se.never_send_session_id)},
      {"unknown_session", refusal(se.unknown_session)},
  };
  const std::map<std::string, Setter, std::less<>> faults{
      {"withhold_acks", flag(f.withhold_acks)},
      {"silent", flag(f.silent)},
      {"drop_before_answering", optional_number(f.drop_before_answering)},
      {"drop_after_answering", optional_number(f.drop_after_answering)},
      {"drop_during_stream", optional_number(f.drop_during_stream)},
      {"duplicate_frames", number(f.duplicate_frames)},
      {"permutation",
       [&](const json::value& v) {
         // Entries are appended in order, and one that isn't a non-negative integer rejects the
         // whole list.
         if (!v.is_array()) return false;
         for (const auto& e : v.get_array()) {
           std::size_t i = 0;
           if (!unsigned_into(e, i)) return false;
           f.permutation.push_back(i);
         }
         return true;
       }},
      {"gaps", number(f.gaps)},
      {"jump_seq", number(f.jump_seq)},
      {"acks_beyond_received", number(f.acks_beyond_received)},
      {"acks_listing_received", number(f.acks_listing_received)},
      {"unknown_req_ids", number(f.unknown_req_ids)},
      {"items_after_finish", number(f.items_after_finish)},
      {"garbage_binary", number(f.garbage_binary)},
      {"garbage_text", number(f.garbage_text)},
      {"trailing_bytes", number(f.trailing_bytes)},
      {"never_answer_closed", flag(f.never_answer_closed)},
      {"close_frame_on_closed", flag(close_frame)},
      {"close_code", optional_number(close_code)},
  };
  std::string nested;  // the inner section's own error text
  // A Setter can only answer yes or no, so the detail is passed through nested. For {"faults":
  // {"gaps": -1}} the inner apply gives "faults.gaps: bad value", which is saved here, while the
  // outer one can say only "script.faults: bad value".
  auto section = [&nested](std::string_view name, const auto& setters) -> Setter {
    return [&nested, &setters, name](const json::value& v) {
      auto st = apply(v, name, setters);
      if (!st) nested = st.error();
      return st.has_value();
    };
  };
  const std::map<std::string, Setter, std::less<>> top{
      {"handshake", section("handshake", handshake)},
      {"session", section("session", session)},
      {"faults", section("faults", faults)},
  };
  if (auto st = apply(root, "script", top); !st) {
    // The inner text is preferred because it names the exact key; it is empty when the fault lies
    // at the top level, such as an unknown section.
    return wire::unexpected(nested.empty() ? st.error() : nested);
  }
  h.refuse = refuse;
  // "offered" and an absent key both leave the default answer in place; any other word is an
  // error, found only now because text() accepts every string.
  if (subprotocol == "none") {
    h.subprotocol = SubprotocolAnswer::None;
  } else if (subprotocol == "other") {
    h.subprotocol = SubprotocolAnswer::Other;
  } else if (!subprotocol.empty() && subprotocol != "offered") {
    return wire::unexpected(std::string("handshake.subprotocol: offered, none or other"));
  }
  // close_code is used only when close_frame_on_closed is true; given alone, it is checked but has
  // no effect. Joining them here makes the order of the two keys in the script irrelevant.
  if (close_frame) f.close_frame_on_closed = close_code;
  return s;
}

}  // namespace worker_sim
