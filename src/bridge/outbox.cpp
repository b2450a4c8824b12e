#include "bridge/outbox.h"

#include <utility>

namespace corvantile::bridge {
namespace {

// Pieces at least this large stay in their owner's bytes while they wait; smaller ones (frame
// headers, messages built for the send) are copied.
constexpr std::size_t KEPT_IN_PLACE_BYTES = 4'096;

}  // namespace

Status Outbox::send_pieces(std::span<const std::string_view> pieces, std::chrono::milliseconds time_limit) {
    return send(pieces, time_limit, nullptr);
}

Status Outbox::send_pieces_kept(std::span<const std::string_view> pieces, std::chrono::milliseconds time_limit,
                                std::shared_ptr<const void> owner) {
    return send(pieces, time_limit, std::move(owner));
}

Status Outbox::send(std::span<const std::string_view> pieces, std::chrono::milliseconds time_limit,
                    std::shared_ptr<const void> owner) {
    if (failure_) return fail(*failure_);
    const std::chrono::nanoseconds started = platform::monotonic_now();
    const bool at_front = queued_.empty();
    std::size_t sent = 0;
    if (at_front) {
        const Result<std::size_t> took = socket_->send_some(pieces);
        if (!took) {
            failure_ = took.error();
            return fail(*failure_);
        }
        sent = *took;
    }

    // What the socket did not take waits, in place where it may and copied where it must.
    std::size_t copied_size = 0;
    std::size_t skipped = sent;
    std::vector<std::string_view> left;
    for (std::string_view piece : pieces) {
        if (skipped >= piece.size()) {
            skipped -= piece.size();
            continue;
        }
        piece.remove_prefix(skipped);
        skipped = 0;
        left.push_back(piece);
        if (!owner || piece.size() < KEPT_IN_PLACE_BYTES) copied_size += piece.size();
    }
    if (left.empty()) return {};

    Queued& queued = queued_.emplace_back();
    queued.time_limit = time_limit;
    if (at_front) queued.deadline = started + time_limit;
    queued.copied.reserve(copied_size);
    for (std::string_view piece : left) {
        if (owner && piece.size() >= KEPT_IN_PLACE_BYTES) {
            queued.pieces.push_back(piece);
        } else {
            const std::size_t at = queued.copied.size();
            queued.copied.insert(queued.copied.end(), piece.begin(), piece.end());
            queued.pieces.emplace_back(queued.copied.data() + at, piece.size());
        }
    }
    queued.owner = std::move(owner);
    return {};
}

void Outbox::step_over(Queued& queued, std::size_t sent) {
    while (sent > 0) {
        std::string_view& piece = queued.pieces[queued.first];
        const std::size_t taken = std::min(sent, piece.size());
        piece.remove_prefix(taken);
        sent -= taken;
        if (piece.empty()) ++queued.first;
    }
    while (queued.first < queued.pieces.size() && queued.pieces[queued.first].empty()) ++queued.first;
}

Status Outbox::flush() {
    if (failure_) return fail(*failure_);
    while (!queued_.empty()) {
        Queued& front = queued_.front();
        const std::chrono::nanoseconds now = platform::monotonic_now();
        if (!front.deadline) front.deadline = now + front.time_limit;
        const Result<std::size_t> took =
            socket_->send_some(std::span(front.pieces).subspan(front.first));
        if (!took) {
            failure_ = took.error();
            return fail(*failure_);
        }
        step_over(front, *took);
        if (front.first == front.pieces.size()) {
            queued_.pop_front();
            continue;
        }
        if (now >= *front.deadline) {
            failure_ = platform::send_time_limit_passed(front.time_limit);
            return fail(*failure_);
        }
        return {};
    }
    return {};
}

std::optional<std::chrono::nanoseconds> Outbox::deadline() const {
    if (queued_.empty()) return std::nullopt;
    return queued_.front().deadline;
}

}  // namespace corvantile::bridge
