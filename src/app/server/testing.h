// Test helpers for the query server: a stand-in for the answer pipeline, so
// that the front end (parsing, checks, reply writing) is measured or tested
// alone. Header-only; used by the server tests and the front-end benchmarks.
#pragma once

#include <cstdint>
#include <utility>

#include "app/server/interfaces.h"
#include "library/dnsmessage/message.h"

namespace vantor::server::testing {

// Appends `answers` A records (192.0.2.1, 192.0.2.2, ...) owned by the first
// question's name; with 0 it answers nothing. Needs a message with a
// question, which the server guarantees before it calls a handler.
class FixedAnswers : public Handler {
 public:
  explicit FixedAnswers(int answers) : answers_(answers) {}
  Error Handle(dnsmessage::Message& m) override {
    namespace dm = dnsmessage;
    for (int i = 0; i < answers_; ++i) {
      dm::Resource r;
      r.Header = dm::ResourceHeader{m.Questions[0].Name, dm::TypeA, dm::ClassINET, 300, 0};
      r.Body = dm::AResource{{192, 0, 2, static_cast<uint8_t>(i + 1)}};
      m.Answers.push_back(std::move(r));
    }
    return {};
  }

 private:
  int answers_;
};

}  // namespace vantor::server::testing
