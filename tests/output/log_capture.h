// Captures log records as JSON lines so tests can look records up by message
// and check their fields exactly.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/logger.h"

namespace vantrel::testing {

struct LogCapture {
  std::shared_ptr<MemoryLogWriter> writer = std::make_shared<MemoryLogWriter>();
  std::shared_ptr<Logger> logger;

  explicit LogCapture(std::string level = "debug", std::string component = "test") {
    auto settings = std::make_shared<LoggingSettings>();
    settings->format = "json";
    settings->level = std::move(level);
    logger = Logger::NewWithWriter(settings, writer)->ForComponent(component);
  }

  // Every record with message `msg`, parsed.
  std::vector<nlohmann::json> Records(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (const auto& line : writer->Lines()) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("msg", "") == msg) out.push_back(std::move(j));
    }
    return out;
  }
  size_t Count(const std::string& msg) const { return Records(msg).size(); }
  // The one record with message `msg` (an empty object when there is none).
  nlohmann::json Record(const std::string& msg) const {
    auto r = Records(msg);
    return r.empty() ? nlohmann::json::object() : r.back();
  }
};

}  // namespace vantrel::testing
