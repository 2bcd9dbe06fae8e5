#pragma once

// For GoogleTest programs with a window: link test_gui_main for their main().

#include "tests/support/modal_hook.h"

#include <gtest/gtest.h>

namespace test_support {

// An unexpected dialog fails the test and is cancelled instead of blocking the run.
class TestModalHook : public ModalHook {
public:
    TestModalHook() : ModalHook([](const std::string& msg) { ADD_FAILURE() << msg; }) {}
};

}  // namespace test_support
