#include "rizodiv/lane_socket.h"

#include <utility>

namespace rizodiv {
namespace {

class webSocketLaneSocket : public laneSocket {
 public:
  explicit webSocketLaneSocket(std::shared_ptr<base::WebSocketConn> conn)
      : conn_(std::move(conn)) {}

  base::Status writeText(std::string_view data, base::TimePoint deadline) override {
    return conn_->writeText(data, deadline);
  }
  // The whole batch goes to the connection's I/O thread in one hand-over; its
  // own clock times each frame's deadline.
  base::Status writeTexts(std::span<const std::string> messages, base::Duration eachWait,
                          base::Clock&) override {
    return conn_->writeTexts(messages, eachWait);
  }
  // The batch joins the connection's outbox; the one handed over before it is
  // waited for, so the I/O thread always has the next batch while one is
  // written.
  base::Status handOver(std::vector<std::string> batch, base::Duration eachWait,
                        base::Clock&) override {
    base::WebSocketConn::PendingWrite previous = std::exchange(
        pending_, batch.empty() ? base::WebSocketConn::PendingWrite{}
                                : conn_->queueWrites(std::move(batch), false, eachWait));
    return previous.wait();
  }
  void setReadLimit(size_t bytes) override { conn_->setReadLimit(bytes); }
  void closeTransport() override { conn_->closeTransport(); }

 private:
  std::shared_ptr<base::WebSocketConn> conn_;
  // The batch handed over last and not yet waited for; writer task only.
  base::WebSocketConn::PendingWrite pending_;
};

}  // namespace

std::shared_ptr<laneSocket> newWebSocketLaneSocket(std::shared_ptr<base::WebSocketConn> conn) {
  return std::make_shared<webSocketLaneSocket>(std::move(conn));
}

}  // namespace rizodiv
