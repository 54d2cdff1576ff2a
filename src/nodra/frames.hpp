// The transport's frames: numbered client and server messages, acknowledgements, the frame
// envelope, and their two encodings (JSON text and compact bytes), described once and read and
// written in both directions (the local worker service plays the server with the same code).
// `to_bytes` encodes a frame; `decode_server_message` / `decode_client_message` turn one
// received WebSocket message into a frame by its kind (text or binary) and the connection's
// encoding. Pure functions of plain values; thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "wire/codec.hpp"
#include "wire/result.hpp"

namespace nodra {

// The encoding of one connection, offered as the WebSocket subprotocol.
enum class ContentType : std::uint8_t { Json, Compact };

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kCompactContentType = "application/x-nodra-compact";

inline std::string content_type_text(ContentType c) {
  return std::string(c == ContentType::Json ? kJsonContentType : kCompactContentType);
}

// The encoding a subprotocol name stands for, or nothing for an unknown name.
inline std::optional<ContentType> content_type_from_text(std::string_view s) {
  if (s == kJsonContentType) return ContentType::Json;
  if (s == kCompactContentType) return ContentType::Compact;
  return std::nullopt;
}

using Unit = wire::Unit;

struct Ack {
  std::uint64_t rx_contig = 0;
  std::vector<std::uint64_t> missing;
  friend bool operator==(const Ack&, const Ack&) = default;
};

template <class T>
struct BodyWithSeq {
  std::uint64_t seq = 0;
  T body{};
  friend bool operator==(const BodyWithSeq&, const BodyWithSeq&) = default;
};

template <class R>
struct Response {
  R resp{};
  std::uint64_t req_id = 0;
  friend bool operator==(const Response&, const Response&) = default;
};

struct Finish {
  friend bool operator==(const Finish&, const Finish&) = default;
};

template <class I>
struct StreamItem : wire::Enum<I, Finish> {
  using wire::Enum<I, Finish>::Enum;
  bool is_finish() const { return this->index() == 1; }
};

template <class I>
struct StreamResponse {
  StreamItem<I> item{};
  std::uint64_t req_id = 0;
  friend bool operator==(const StreamResponse&, const StreamResponse&) = default;
};

// Variants that carry the same body type still need distinct alternative types, so each
// numbered message kind is its own type deriving from BodyWithSeq.
namespace msg {
template <class T>
struct Request : BodyWithSeq<T> {};
template <class T>
struct StreamRequest : BodyWithSeq<T> {};
template <class T>
struct ClientEvent : BodyWithSeq<T> {};
struct ClientClosed : BodyWithSeq<Unit> {};
template <class R>
struct Response : BodyWithSeq<nodra::Response<R>> {};
template <class I>
struct StreamResponse : BodyWithSeq<nodra::StreamResponse<I>> {};
template <class E>
struct ServerEvent : BodyWithSeq<E> {};
struct Raw {
  std::string text;
  friend bool operator==(const Raw&, const Raw&) = default;
};
struct ServerClosed : BodyWithSeq<Unit> {};
}  // namespace msg

// The message types a protocol binds; see protocol.hpp.
template <class P>
struct ClientMessage
    : wire::Enum<msg::Request<typename P::ReqType>, msg::StreamRequest<typename P::StreamReqType>,
                 msg::ClientEvent<typename P::ClientEventType>, msg::ClientClosed> {
  using Base =
      wire::Enum<msg::Request<typename P::ReqType>, msg::StreamRequest<typename P::StreamReqType>,
                 msg::ClientEvent<typename P::ClientEventType>, msg::ClientClosed>;
  using Base::Base;
  using Request = msg::Request<typename P::ReqType>;
  using StreamRequest = msg::StreamRequest<typename P::StreamReqType>;
  using Event = msg::ClientEvent<typename P::ClientEventType>;
  using Closed = msg::ClientClosed;

  std::uint64_t seq() const {
    return std::visit([](const auto& m) { return m.seq; }, this->value);
  }
};

// The client's messages as its write task encodes them: a request body is shared with the
// caller, who may keep it after it is sent (to name it in an error), so encoding copies
// nothing. The same bytes as ClientMessage<P>, which is how they are read.
template <class P>
struct SharedBodies : P {
  using ReqType = std::shared_ptr<const typename P::ReqType>;
};
template <class P>
using OutgoingClientMessage = ClientMessage<SharedBodies<P>>;

template <class P>
struct ServerMessage
    : wire::Enum<msg::Response<typename P::RespType>,
                 msg::StreamResponse<typename P::StreamItemType>,
                 msg::ServerEvent<typename P::ServerEventType>, msg::Raw, msg::ServerClosed> {
  using Base =
      wire::Enum<msg::Response<typename P::RespType>,
                 msg::StreamResponse<typename P::StreamItemType>,
                 msg::ServerEvent<typename P::ServerEventType>, msg::Raw, msg::ServerClosed>;
  using Base::Base;
  using Response = msg::Response<typename P::RespType>;
  using StreamResponse = msg::StreamResponse<typename P::StreamItemType>;
  using Event = msg::ServerEvent<typename P::ServerEventType>;
  using Raw = msg::Raw;
  using Closed = msg::ServerClosed;

  // The sequence number; `Raw` has none.
  std::optional<std::uint64_t> seq() const {
    return std::visit(
        [](const auto& m) -> std::optional<std::uint64_t> {
          if constexpr (std::is_same_v<std::decay_t<decltype(m)>, msg::Raw>) {
            return std::nullopt;
          } else {
            return m.seq;
          }
        },
        this->value);
  }
};

template <class T>
struct Frame : wire::Enum<T, Ack> {
  using wire::Enum<T, Ack>::Enum;
  const T* data() const { return this->template get_if<T>(); }
  T* data() { return this->template get_if<T>(); }
  const Ack* ack() const { return this->template get_if<Ack>(); }
};

// ---------------------------------------------------------------------------------------------
// Descriptors

constexpr auto wire_describe(wire::tag<Ack>) {
  return wire::record<Ack>("Ack", "nodra", wire::field("rx_contig", &Ack::rx_contig),
                           wire::field("missing", &Ack::missing));
}

template <class R>
constexpr auto wire_describe(wire::tag<Response<R>>) {
  using T = Response<R>;
  return wire::record<T>("Response", "nodra", wire::field("resp", &T::resp),
                         wire::field("req_id", &T::req_id));
}

template <class I>
constexpr auto wire_describe(wire::tag<StreamItem<I>>) {
  return wire::enumeration<StreamItem<I>>("StreamItem", "nodra", wire::payload_variant("Item"),
                                          wire::unit_variant("Finish"));
}

template <class I>
constexpr auto wire_describe(wire::tag<StreamResponse<I>>) {
  using T = StreamResponse<I>;
  return wire::record<T>("StreamResponse", "nodra", wire::field("item", &T::item),
                         wire::field("req_id", &T::req_id));
}

namespace detail {
template <class M, class Body>
constexpr auto numbered() {
  return wire::record<M>("BodyWithSeq", "nodra", wire::FieldDesc<M, std::uint64_t>{"seq", &M::seq},
                         wire::FieldDesc<M, Body>{"body", &M::body});
}
}  // namespace detail

}  // namespace nodra

namespace nodra::msg {
template <class T>
constexpr auto wire_describe(wire::tag<Request<T>>) {
  return nodra::detail::numbered<Request<T>, T>();
}
template <class T>
constexpr auto wire_describe(wire::tag<StreamRequest<T>>) {
  return nodra::detail::numbered<StreamRequest<T>, T>();
}
template <class T>
constexpr auto wire_describe(wire::tag<ClientEvent<T>>) {
  return nodra::detail::numbered<ClientEvent<T>, T>();
}
constexpr auto wire_describe(wire::tag<ClientClosed>) {
  return nodra::detail::numbered<ClientClosed, Unit>();
}
template <class R>
constexpr auto wire_describe(wire::tag<Response<R>>) {
  return nodra::detail::numbered<Response<R>, nodra::Response<R>>();
}
template <class I>
constexpr auto wire_describe(wire::tag<StreamResponse<I>>) {
  return nodra::detail::numbered<StreamResponse<I>, nodra::StreamResponse<I>>();
}
template <class E>
constexpr auto wire_describe(wire::tag<ServerEvent<E>>) {
  return nodra::detail::numbered<ServerEvent<E>, E>();
}
constexpr auto wire_describe(wire::tag<Raw>) {
  return wire::record<Raw>("Raw", "nodra", wire::field("text", &Raw::text)).as_transparent();
}
constexpr auto wire_describe(wire::tag<ServerClosed>) {
  return nodra::detail::numbered<ServerClosed, Unit>();
}
}  // namespace nodra::msg

namespace nodra {

template <class P>
constexpr auto wire_describe(wire::tag<ClientMessage<P>>) {
  return wire::enumeration<ClientMessage<P>>(
      "ClientMessage", "nodra", wire::payload_variant("Request"),
      wire::payload_variant("StreamRequest"), wire::payload_variant("Event"),
      wire::payload_variant("Closed"));
}

template <class P>
constexpr auto wire_describe(wire::tag<ServerMessage<P>>) {
  return wire::enumeration<ServerMessage<P>>(
      "ServerMessage", "nodra", wire::payload_variant("Response"),
      wire::payload_variant("StreamResponse"), wire::payload_variant("Event"),
      wire::payload_variant("Raw"), wire::payload_variant("Closed"));
}

template <class T>
constexpr auto wire_describe(wire::tag<Frame<T>>) {
  return wire::enumeration<Frame<T>>("Frame", "nodra", wire::payload_variant("Data"),
                                     wire::payload_variant("Ack"));
}

// ---------------------------------------------------------------------------------------------
// Codec errors

struct SerializationDeserializationError {
  enum class Kind : std::uint8_t { JsonError, CompactError, Utf8Error };
  Kind kind;
  std::string cause;

  // "JsonError: {}", "CompactError: {}" or "Utf8Error: {}".
  std::string text() const;
  // The variant name with the cause's debug form in parentheses.
  std::string debug() const;
  friend bool operator==(const SerializationDeserializationError&,
                         const SerializationDeserializationError&) = default;
};

template <class T>
using CodecResult = wire::Result<T, SerializationDeserializationError>;

// Why bytes are not UTF-8: the valid prefix's length and the bad sequence's length, or that the
// input ended inside a sequence. Empty when the bytes are valid.
std::string utf8_error_cause(std::string_view bytes);

// Encodes a frame in the connection's encoding; the JSON text's bytes under Json.
template <class M>
CodecResult<std::string> to_bytes(const Frame<M>& frame, ContentType content_type) {
  using K = SerializationDeserializationError::Kind;
  if (content_type == ContentType::Json) {
    std::string out;
    out.reserve(128);
    auto st = wire::write_json(out, frame);
    if (!st) return wire::unexpected(SerializationDeserializationError{K::JsonError, st.error()});
    return out;
  }
  wire::Bytes out;
  out.reserve(128);
  auto st = wire::write_compact(out, frame);
  if (!st) return wire::unexpected(SerializationDeserializationError{K::CompactError, st.error()});
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

// Reads one frame of message type M from JSON text (only whitespace may follow it).
template <class M>
CodecResult<Frame<M>> frame_from_json(std::string_view text) {
  auto r = wire::read_json<Frame<M>>(text);
  if (!r)
    return wire::unexpected(SerializationDeserializationError{
        SerializationDeserializationError::Kind::JsonError, r.error().text()});
  return std::move(*r);
}

// Reads one frame of message type M from compact bytes (bytes after it are ignored).
template <class M>
CodecResult<Frame<M>> frame_from_compact(std::string_view bytes) {
  auto r = wire::read_compact<Frame<M>>(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!r)
    return wire::unexpected(SerializationDeserializationError{
        SerializationDeserializationError::Kind::CompactError, r.error().text()});
  return std::move(*r);
}

// Reads a binary message by the connection's encoding: compact bytes, or UTF-8 JSON text.
template <class M>
CodecResult<Frame<M>> frame_from_binary(std::string_view bytes, ContentType content_type) {
  if (content_type == ContentType::Compact) return frame_from_compact<M>(bytes);
  if (auto cause = utf8_error_cause(bytes); !cause.empty())
    return wire::unexpected(SerializationDeserializationError{
        SerializationDeserializationError::Kind::Utf8Error, std::move(cause)});
  return frame_from_json<M>(bytes);
}

// A received server message: a text message is JSON whatever the encoding, and text that is
// not a frame becomes Data(Raw(text)); a binary message must decode by the connection's encoding.
template <class P>
CodecResult<Frame<ServerMessage<P>>> decode_server_message(std::string_view data, bool is_text,
                                                           ContentType content_type) {
  if (is_text) {
    auto r = frame_from_json<ServerMessage<P>>(data);
    if (r) return r;
    return Frame<ServerMessage<P>>(ServerMessage<P>(msg::Raw{std::string(data)}));
  }
  return frame_from_binary<ServerMessage<P>>(data, content_type);
}

// A received client message (the server's side): text is JSON, binary by the encoding.
template <class P>
CodecResult<Frame<ClientMessage<P>>> decode_client_message(std::string_view data, bool is_text,
                                                           ContentType content_type) {
  if (is_text) return frame_from_json<ClientMessage<P>>(data);
  return frame_from_binary<ClientMessage<P>>(data, content_type);
}

}  // namespace nodra
