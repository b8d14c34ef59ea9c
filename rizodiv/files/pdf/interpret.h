// The content interpreter: runs a page content stream or a CMap as the small
// PostScript-like machine both are written in, handing every operator it does
// not carry out itself to the caller's handler.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "rizodiv/files/pdf/object.h"

namespace rizodiv::files::pdf {

inline constexpr size_t kMaxOperandStack = 1048576;

class Stack {
 public:
  // Raises ParseError "operand stack too deep" past the limit.
  void Push(Value v);
  // The top value, or null when the stack is empty.
  Value Pop();
  size_t Len() const { return stack_.size(); }

 private:
  std::vector<Value> stack_;
};

// Every operand on the stack, first pushed first; leaves the stack empty.
std::vector<Value> popArgs(Stack& stk);

using OperatorHandler = std::function<void(Stack&, std::string_view op)>;

// `content` is a stream or an array of streams read back to back. Object parse
// failures are absorbed; every other failure propagates.
void Interpret(const Value& content, const OperatorHandler& handler);

}  // namespace rizodiv::files::pdf
