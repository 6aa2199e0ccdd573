#pragma once
// The one place where the engine and the uplink meet the QoS classification: the table the
// engine installs (rebuilt whole from each new rule text under the record's write lock) and the
// call the uplink makes per packet under its read lock. The server-name cache belongs to the SDK
// object and is changed only by the uplink's thread.
#include "qos.hpp"

#include "telvo_protocol/utils/packet.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vmsdk {

// The installed rules, with the text they were read from kept beside them: the table drops what
// it cannot read, and the text is what shows which rules the service actually sent.
struct QosTable {
  std::string source;
  qos::QoSRulesTable rules;

  static QosTable from_str(std::string_view text) {
    return QosTable{std::string(text), qos::QoSRulesTable::from_str(text)};
  }
};

using ServerNameCache = qos::SNI;

// The class of one outgoing packet under the table, or none (the uplink then uses class 1).
inline std::optional<std::uint8_t> classify(const QosTable& table,
                                            const telvo_protocol::utils::packet::PacketAnalyzer& summary,
                                            std::span<const std::uint8_t> packet, ServerNameCache& names) {
  return table.rules.classify(summary, packet, names);
}

}  // namespace vmsdk
