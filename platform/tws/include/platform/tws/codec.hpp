#pragma once
// The TWS socket protocol on the wire: framing, field encoding, the requests we send and the
// decoder of the messages TWS sends. No I/O here; both clients (and the fuzz target) use it.
//
// A frame is a 4-byte big-endian length followed by that many bytes of NUL-terminated ASCII
// fields. Booleans are "0"/"1"; an unset number is the empty field.

#include "platform/tws/error.hpp"
#include "platform/tws/records.hpp"

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::tws::wire {

// Longest frame we accept from a peer; a longer length prefix ends the connection.
inline constexpr std::size_t kMaxFrameLength = 16u * 1024u * 1024u;

// Message ids TWS sends.
namespace in {
inline constexpr int kTickPrice = 1, kTickSize = 2, kOrderStatus = 3, kError = 4, kOpenOrder = 5, kNextValidId = 9,
                     kContractData = 10, kExecutionData = 11, kMarketDepth = 12, kMarketDepthL2 = 13,
                     kManagedAccounts = 15, kTickGeneric = 45, kTickString = 46, kCurrentTime = 49,
                     kContractDataEnd = 52, kOpenOrderEnd = 53, kExecutionDataEnd = 55, kCommissionReport = 59,
                     kPositionData = 61, kPositionEnd = 62, kAccountSummary = 63, kAccountSummaryEnd = 64,
                     kSymbolSamples = 79, kPnl = 94, kTickByTick = 99;
}

// Message ids we send.
namespace out {
inline constexpr int kReqMarketData = 1, kCancelMarketData = 2, kPlaceOrder = 3, kCancelOrder = 4, kReqContractData = 9,
                     kReqMarketDepth = 10, kCancelMarketDepth = 11, kReqAllOpenOrders = 16, kReqManagedAccounts = 17,
                     kReqCurrentTime = 49, kReqPositions = 61, kReqAccountSummary = 62, kCancelAccountSummary = 63,
                     kCancelPositions = 64, kStartApi = 71, kReqMatchingSymbols = 81, kReqPnl = 92, kCancelPnl = 93,
                     kReqTickByTick = 97, kCancelTickByTick = 98;
}

// Builds one frame field by field. A text holding NUL or another control character is refused
// (it would shift every field after it); the first refusal sticks and finish() reports it.
class FrameWriter {
 public:
  FrameWriter();
  FrameWriter& text(std::string_view s);
  FrameWriter& integer(std::int64_t v);
  FrameWriter& number(double v);                 // shortest text that reads back exactly
  FrameWriter& number(std::optional<double> v);  // unset: the empty field
  FrameWriter& boolean(bool v);
  FrameWriter& empty();
  // The frame with its length prefix, or the first refusal.
  tl::expected<std::string, Error> finish() &&;

 private:
  std::string buf_;
  std::optional<Error> error_;
};

// The connection's opening bytes: "API\0" then the framed version range "v<min>..<max>".
std::string handshake_prefix(int min_version = kServerVersion, int max_version = kServerVersion);

// The server's first frame: its version and connection time.
struct ServerHello {
  int version = 0;
  std::string connection_time;
};
tl::expected<ServerHello, Error> decode_server_hello(std::string_view payload);

// Requests. Each answers the whole frame (length prefix included) or a refusal of its text.
tl::expected<std::string, Error> start_api(std::int32_t client_id, std::string_view optional_capabilities = {});
tl::expected<std::string, Error> request_managed_accounts();
tl::expected<std::string, Error> request_current_time();
tl::expected<std::string, Error> place_order(std::int32_t order_id, const ContractSpec& contract,
                                             const OrderTicket& order);
tl::expected<std::string, Error> cancel_order(std::int32_t order_id, std::string_view manual_cancel_time);
tl::expected<std::string, Error> request_all_open_orders();
tl::expected<std::string, Error> request_positions();
tl::expected<std::string, Error> cancel_positions();
tl::expected<std::string, Error> request_account_summary(std::int32_t request_id, std::string_view group,
                                                         std::string_view tags);
tl::expected<std::string, Error> cancel_account_summary(std::int32_t request_id);
tl::expected<std::string, Error> request_pnl(std::int32_t request_id, std::string_view account,
                                             std::string_view model_code);
tl::expected<std::string, Error> cancel_pnl(std::int32_t request_id);
tl::expected<std::string, Error> request_matching_symbols(std::int32_t request_id, std::string_view pattern);
tl::expected<std::string, Error> request_contract_details(std::int32_t request_id, const ContractSpec& contract);
tl::expected<std::string, Error> request_market_depth(std::int32_t request_id, const ContractSpec& contract,
                                                      std::int32_t rows, bool smart_depth);
tl::expected<std::string, Error> cancel_market_depth(std::int32_t request_id, bool smart_depth);
tl::expected<std::string, Error> request_tick_by_tick(std::int32_t request_id, const ContractSpec& contract,
                                                      std::string_view kind, std::int32_t number_of_ticks,
                                                      bool ignore_size);
tl::expected<std::string, Error> cancel_tick_by_tick(std::int32_t request_id);
tl::expected<std::string, Error> request_market_data(std::int32_t request_id, const ContractSpec& contract,
                                                     std::string_view generic_ticks, bool snapshot,
                                                     bool regulatory_snapshot);
tl::expected<std::string, Error> cancel_market_data(std::int32_t request_id);

// Cuts frames out of a byte stream. Bytes go in as they arrive; each complete frame comes out
// once. A length prefix above kMaxFrameLength is a protocol error that ends the stream.
class FrameCutter {
 public:
  void feed(const char* data, std::size_t n);
  // The next complete frame's payload (valid until the next feed/next call), nothing when more
  // bytes are needed, or the error.
  tl::expected<std::optional<std::string_view>, Error> next();
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  std::size_t pos_ = 0;
};

// What became of one frame's payload.
struct Decoded {
  int message_id = 0;
  std::optional<Message> message;  // empty: a message kind this client does not use (skipped)
};

// Decodes one frame's payload (fields of a server at kServerVersion). An error means the
// message was malformed; the stream itself stays usable.
tl::expected<Decoded, Error> decode(std::string_view payload);

// Splits a payload into its fields (the text after the last NUL, if any, is ignored).
std::vector<std::string_view> split_fields(std::string_view payload);

}  // namespace platform::tws::wire
