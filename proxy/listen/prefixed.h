#pragma once
// Internal to the listener's .cc files (Asio and Beast types): the app's socket with the bytes
// that came after its CONNECT head put back in front, so the TLS server or the tunnel target
// reads them first. Writes and closing go straight to the socket.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <string>

namespace kelp_proxy::listen {

class Prefixed {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using lowest_layer_type = next_layer_type::socket_type;
  using executor_type = next_layer_type::executor_type;

  Prefixed(next_layer_type inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  Prefixed(Prefixed&&) = default;
  Prefixed& operator=(Prefixed&&) = default;

  executor_type get_executor() { return inner_.get_executor(); }
  next_layer_type& next_layer() { return inner_; }
  lowest_layer_type& lowest_layer() { return inner_.socket(); }
  const lowest_layer_type& lowest_layer() const { return inner_.socket(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (pos_ < prefix_.size() && boost::asio::buffer_size(b) > 0) {
            const std::size_t n =
                boost::asio::buffer_copy(b, boost::asio::buffer(prefix_.data() + pos_, prefix_.size() - pos_));
            pos_ += n;
            if (pos_ == prefix_.size()) std::string().swap(prefix_), pos_ = 0;
            auto ex = boost::asio::get_associated_executor(handler, inner_.get_executor());
            boost::asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code(), n); });
            return;
          }
          inner_.async_read_some(b, std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return inner_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  next_layer_type inner_;
  std::string prefix_;
  std::size_t pos_ = 0;
};

}  // namespace kelp_proxy::listen
