// Building blocks of the asynchronous primitives (locks, channels, watch,
// manual clock, task completion): a FIFO of suspended operations kept under
// the owner's mutex, completion on the waiter's own executor, and withdrawal
// of a waiter whose operation is cancelled through its cancellation slot.
//
// Every initiation lambda lives in a plain function that returns the
// awaitable, and coroutines only co_await that function's result (see the
// g++ 12 notes in task.hpp).
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace cloudapi::kit::detail {

// Runs `handler(args...)` later on `executor`, never inline: the caller may
// hold the owner's lock or still be inside the operation's initiation. A
// completion that is destroyed unrun (its executor shut down) destroys its
// arguments, so values it carries (permits, items) are given back.
template <class Handler, class... Args>
void post_completion_to(const boost::asio::any_io_executor& executor, Handler handler,
                        Args&&... args) {
    boost::asio::post(executor, [handler = std::move(handler),
                                 ... values = std::decay_t<Args>(std::forward<Args>(args))]() mutable {
        std::move(handler)(std::move(values)...);
    });
}

// The same, on the handler's own executor.
template <class Handler, class... Args>
void post_completion(Handler handler, Args&&... args) {
    boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
    post_completion_to(executor, std::move(handler), std::forward<Args>(args)...);
}

// The suspended operations of one primitive, oldest first. Not thread-safe:
// the owner guards it with its own mutex.
template <class Signature, class Payload>
class WaitList {
public:
    struct Node {
        Payload payload;
        std::move_only_function<Signature> handler;
        boost::asio::any_io_executor executor;
        boost::asio::cancellation_slot slot;
        typename std::list<std::shared_ptr<Node>>::iterator position;
        bool queued = false;

        // Completes the operation on the waiter's executor.
        template <class... Args>
        void complete(Args&&... args) {
            post_completion_to(executor, std::move(handler), std::forward<Args>(args)...);
        }
    };
    using NodePtr = std::shared_ptr<Node>;

    bool empty() const { return nodes_.empty(); }
    std::size_t size() const { return nodes_.size(); }
    Node& front() { return *nodes_.front(); }

    template <class Handler>
    NodePtr push_back(Payload payload, Handler handler) {
        auto node = std::make_shared<Node>();
        node->payload = std::move(payload);
        node->executor = boost::asio::get_associated_executor(handler);
        node->slot = boost::asio::get_associated_cancellation_slot(handler);
        node->handler = std::move(handler);
        node->queued = true;
        nodes_.push_back(node);
        node->position = std::prev(nodes_.end());
        return node;
    }

    NodePtr pop_front() {
        NodePtr node = std::move(nodes_.front());
        nodes_.pop_front();
        node->queued = false;
        return node;
    }

    // Removes a queued node; false when it already left the list.
    bool erase(Node& node) {
        if (!node.queued) return false;
        node.queued = false;
        nodes_.erase(node.position);
        return true;
    }

    // Removes and returns every node for which `pred(node)` holds, in order.
    template <class Pred>
    std::list<NodePtr> take_if(Pred pred) {
        std::list<NodePtr> taken;
        for (auto it = nodes_.begin(); it != nodes_.end();) {
            auto next = std::next(it);
            if (pred(**it)) {
                (*it)->queued = false;
                taken.splice(taken.end(), nodes_, it);
            }
            it = next;
        }
        return taken;
    }

    // Calls `f(node)` for every queued node, oldest first.
    template <class F>
    void for_each(F f) const {
        for (const auto& node : nodes_) f(*node);
    }

    std::list<NodePtr> take_all() {
        for (auto& node : nodes_) node->queued = false;
        return std::exchange(nodes_, {});
    }

private:
    std::list<NodePtr> nodes_;
};

// Cancellation handler installed on a waiter's slot: asks the owner to
// withdraw the waiter. Both are held weakly because a slot may outlive them;
// a waiter that was already served is left alone by the owner.
template <class Owner, class Node>
struct Withdraw {
    std::weak_ptr<Owner> owner;
    std::weak_ptr<Node> node;

    void operator()(boost::asio::cancellation_type_t type) {
        if (type == boost::asio::cancellation_type::none) return;
        auto o = owner.lock();
        auto n = node.lock();
        if (o && n) o->withdraw(*n);
    }
};

// Connects `node` to the cancellation slot of its operation. Call it while
// holding the owner's mutex, right after queueing the node, so that a grant
// cannot slip in between.
template <class Owner, class Node>
void withdraw_on_cancel(const std::shared_ptr<Owner>& owner, const std::shared_ptr<Node>& node) {
    if (node->slot.is_connected()) node->slot.template emplace<Withdraw<Owner, Node>>(owner, node);
}

inline boost::system::error_code cancelled_error() {
    return boost::asio::error::operation_aborted;
}

}  // namespace cloudapi::kit::detail
