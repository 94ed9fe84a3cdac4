// A UART on the line a PC_COMn setting names; a refused setting fails the test.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "uart.h"
#include "uart_lines.h"

inline std::unique_ptr<pc::Uart> uart_on(const std::string& setting) {
  std::string error;
  auto line = pc::make_line(setting, &error);
  EXPECT_EQ(error, "") << setting;
  return std::make_unique<pc::Uart>(pc::Uart::Config{}, std::move(line));
}
