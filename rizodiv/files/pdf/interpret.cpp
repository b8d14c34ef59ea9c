#include "rizodiv/files/pdf/interpret.h"

#include <algorithm>

#include "rizodiv/files/pdf/lexer.h"

namespace rizodiv::files::pdf {
namespace {

// The decoded data of an array's streams, one after another; an element is
// opened only when the reading reaches it.
class ConcatSource : public ByteSource {
 public:
  explicit ConcatSource(Value arr) : arr_(std::move(arr)) {}
  ReadResult read(uint8_t* p, size_t n) override {
    if (n == 0) return {};
    for (;;) {
      if (!cur_) {
        if (next_ >= arr_.Len()) return {0, IoError::eof()};
        cur_ = arr_.Index(next_++).Reader();
      }
      ReadResult rr = cur_->read(p, n);
      if (rr.n > 0) return {rr.n, {}};
      if (rr.err.isEof()) {
        cur_.reset();
        continue;
      }
      if (!rr.err.ok()) return {0, rr.err};
    }
  }

 private:
  Value arr_;
  int64_t next_ = 0;
  SourcePtr cur_;
};

Value direct(ObjectPtr o) { return Value(nullptr, {}, std::move(o)); }

}  // namespace

void Stack::Push(Value v) {
  if (stack_.size() >= kMaxOperandStack) raise("operand stack too deep");
  stack_.push_back(std::move(v));
}

Value Stack::Pop() {
  if (stack_.empty()) return Value();
  Value v = std::move(stack_.back());
  stack_.pop_back();
  return v;
}

std::vector<Value> popArgs(Stack& stk) {
  std::vector<Value> args(stk.Len());
  for (size_t i = args.size(); i > 0; --i) args[i - 1] = stk.Pop();
  return args;
}

void Interpret(const Value& content, const OperatorHandler& handler) {
  SourcePtr src;
  if (content.Kind() == ValueKind::Array) {
    src = std::make_unique<ConcatSource>(content);
  } else {
    src = content.Reader();
  }
  Buffer b(*src, 0);
  b.allowEOF = true;
  b.allowObjptr = false;
  b.allowStream = false;

  Stack stk;
  std::vector<DictPtr> dicts;
  // Every dictionary ever opened, emptied on the way out. A stream can chain
  // dictionaries inside one another (define one in the next, open it, and so
  // on) or make one hold itself; emptying them one by one keeps their release
  // from recursing once per link, and breaks the cycles.
  struct Opened {
    std::vector<DictPtr> all;
    ~Opened() {
      for (const DictPtr& d : all) d->clear();
    }
  } opened;
  auto readRecover = [&] {
    ObjectPtr o;
    try {
      o = b.readObject();
    } catch (const ParseError&) {
      return;
    }
    stk.Push(direct(std::move(o)));
  };

  for (;;) {
    ObjectPtr tok = b.readToken();
    if (tok->kind == ObjKind::kEof) break;
    if (tok->kind != ObjKind::kKeyword) {
      b.unreadToken(std::move(tok));
      readRecover();
      continue;
    }
    const std::string& op = tok->s;
    if (op == "[" || op == "]" || op == "<<" || op == ">>" || op == "null") {
      b.unreadToken(std::move(tok));
      readRecover();
    } else if (op == "def") {
      Value val = stk.Pop();
      if (dicts.empty()) continue;
      Value key = stk.Pop();
      if (key.Kind() == ValueKind::Name) (*dicts.back())[key.Name()] = val.object();
    } else if (op == "end") {
      if (dicts.empty()) raise("mismatched begin/end");
      dicts.pop_back();
    } else if (op == "pop") {
      stk.Pop();
    } else if (op == "dict") {
      stk.Pop();
      stk.Push(direct(Object::dictionary(std::make_shared<Dict>())));
    } else if (op == "begin") {
      Value d = stk.Pop();
      if (d.object()->kind != ObjKind::kDict) raise("cannot begin non-dict");
      dicts.push_back(d.object()->dict);
      opened.all.push_back(d.object()->dict);
    } else if (op == "currentdict") {
      if (dicts.empty()) raise("no current dictionary");
      stk.Push(direct(Object::dictionary(dicts.back())));
    } else {
      bool found = false;
      for (auto it = dicts.rbegin(); it != dicts.rend(); ++it) {
        auto e = (*it)->find(op);
        if (e != (*it)->end()) {
          stk.Push(direct(e->second));
          found = true;
          break;
        }
      }
      if (!found) handler(stk, op);
    }
  }
}

}  // namespace rizodiv::files::pdf
