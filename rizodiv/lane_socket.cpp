#include "rizodiv/lane_socket.h"

#include <deque>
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
  // The batch joins the connection's outbox. Batches handed over before it
  // are waited for only as far as needed to keep what is out of the queue
  // within two batches' worth of bytes (or two batches, when one alone is
  // larger) and 16 batches: while small messages stream, the writer task takes the next
  // batch off the queue at once, so producers waiting for room get it back
  // without waiting for the network.
  base::Status handOver(std::vector<std::string> batch, base::Duration eachWait,
                        base::Clock&) override {
    const bool all = batch.empty();
    if (!all) {
      const size_t bytes = textBytes(batch);
      queue(std::move(batch), bytes, eachWait);
    }
    while (!pending_.empty() && (all || pending_.size() > kBatchesOut ||
                                 (pending_.size() > 2 && pendingBytes_ > kBytesOut))) {
      Pending oldest = std::move(pending_.front());
      pending_.pop_front();
      pendingBytes_ -= oldest.bytes;
      if (auto written = oldest.write.wait(); !written) return written;
    }
    return {};
  }
  bool wakeOnFailure(std::function<void()> wake) override {
    wake_ = std::move(wake);
    return true;
  }
  base::Status endedBatches() override {
    while (!pending_.empty() && pending_.front().write.finished()) {
      Pending oldest = std::move(pending_.front());
      pending_.pop_front();
      pendingBytes_ -= oldest.bytes;
      if (auto written = oldest.write.wait(); !written) return written;
    }
    return {};
  }
  base::Result<bool> handOverAtOnce(std::vector<std::string>& batch,
                                    base::Duration eachWait) override {
    if (auto ended = endedBatches(); !ended) return base::fail(ended.error());
    const size_t bytes = textBytes(batch);
    if (pending_.size() >= kBatchesOut ||
        (pending_.size() >= 2 && pendingBytes_ + bytes > kBytesOut)) {
      return false;
    }
    queue(std::move(batch), bytes, eachWait);
    return true;
  }
  void setReadLimit(size_t bytes) override { conn_->setReadLimit(bytes); }
  void closeTransport() override { conn_->closeTransport(); }

 private:
  static constexpr size_t kBytesOut = 2 * kWriteBatchBytes;
  static constexpr size_t kBatchesOut = 16;
  struct Pending {
    base::WebSocketConn::PendingWrite write;
    size_t bytes = 0;
  };

  // Joins `batch`, of `bytes`, to the connection's outbox and to pending_.
  void queue(std::vector<std::string> batch, size_t bytes, base::Duration eachWait) {
    pending_.push_back({conn_->queueWrites(std::move(batch), false, eachWait), bytes});
    pendingBytes_ += bytes;
    if (wake_) pending_.back().write.onFailure(wake_);
  }

  std::shared_ptr<base::WebSocketConn> conn_;
  // Given before the writer task starts; called when a batch fails.
  std::function<void()> wake_;
  // Batches handed over and not yet waited for, oldest first, and their bytes;
  // writer task only.
  std::deque<Pending> pending_;
  size_t pendingBytes_ = 0;
};

}  // namespace

std::shared_ptr<laneSocket> newWebSocketLaneSocket(std::shared_ptr<base::WebSocketConn> conn) {
  return std::make_shared<webSocketLaneSocket>(std::move(conn));
}

}  // namespace rizodiv
