// The field tables of the payload records: JSON key, member and encoding rules, in wire order.
// The encoder and the decoder both walk these tables, so a record's shape is stated once.
#pragma once

#include <string_view>
#include <tuple>

#include "protocol/messages.hpp"

namespace protocol::fields {

enum Flags : unsigned {
  kNone = 0,
  kOmitEmpty = 1,  // left out of the encoding when "" or 0
  kBase64 = 2,     // a string of raw bytes, written as base64
};

template <class Record, class Member>
struct Field {
  std::string_view key;
  Member Record::*member;
  unsigned flags = kNone;
};

// Deduction from the initialisers; compilers without deduction for aggregates need it spelled out.
template <class Record, class Member>
Field(std::string_view, Member Record::*) -> Field<Record, Member>;
template <class Record, class Member>
Field(std::string_view, Member Record::*, unsigned) -> Field<Record, Member>;

template <class Record>
inline constexpr auto kFields = std::tuple<>{};

template <>
inline constexpr auto kFields<SessionInfo> = std::tuple{
    Field{"name", &SessionInfo::Name},
    Field{"window", &SessionInfo::Window},
};

template <>
inline constexpr auto kFields<BridgeHelloPayload> = std::tuple{
    Field{"version", &BridgeHelloPayload::Version},
    Field{"hostname", &BridgeHelloPayload::Hostname},
    Field{"os", &BridgeHelloPayload::OS},
    Field{"sessions", &BridgeHelloPayload::Sessions},
};

template <>
inline constexpr auto kFields<BridgeReadyPayload> = std::tuple{
    Field{"machine_id", &BridgeReadyPayload::MachineID},
    Field{"machine_name", &BridgeReadyPayload::MachineName},
};

template <>
inline constexpr auto kFields<SessionListPayload> = std::tuple{
    Field{"sessions", &SessionListPayload::Sessions},
};

template <>
inline constexpr auto kFields<SessionCreatePayload> = std::tuple{
    Field{"name", &SessionCreatePayload::Name},
    Field{"command", &SessionCreatePayload::Command, kOmitEmpty},
};

template <>
inline constexpr auto kFields<SessionClosePayload> = std::tuple{
    Field{"name", &SessionClosePayload::Name},
};

template <>
inline constexpr auto kFields<AttachPayload> = std::tuple{
    Field{"machine_id", &AttachPayload::MachineID},
    Field{"session", &AttachPayload::Session},
    Field{"cols", &AttachPayload::Cols, kOmitEmpty},
    Field{"rows", &AttachPayload::Rows, kOmitEmpty},
};

template <>
inline constexpr auto kFields<InputPayload> = std::tuple{
    Field{"session", &InputPayload::Session, kOmitEmpty},
    Field{"data", &InputPayload::Data, kBase64},
};

template <>
inline constexpr auto kFields<OutputPayload> = std::tuple{
    Field{"session", &OutputPayload::Session, kOmitEmpty},
    Field{"data", &OutputPayload::Data, kBase64},
};

template <>
inline constexpr auto kFields<ResizePayload> = std::tuple{
    Field{"session", &ResizePayload::Session, kOmitEmpty},
    Field{"cols", &ResizePayload::Cols},
    Field{"rows", &ResizePayload::Rows},
};

}  // namespace protocol::fields
