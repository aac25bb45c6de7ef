// The one exception type of the encoding engine: invalid parameters and
// resource failures at construction time. It carries a pointer to a constant
// message text (never owned), so throwing it cannot itself fail.
#pragma once

class MMpegEncoderException {
 public:
  explicit constexpr MMpegEncoderException(const char* message) noexcept : message_(message) {}

  constexpr const char* Message() const noexcept { return message_; }

 private:
  const char* message_;
};
