#pragma once

// The fixture of the tests that send requests through loopback proxies (the
// client's, the system setting's, the catalogue's): one set of throwaway
// certificates for the suite, and none of libcurl's proxy variables set
// unless the test sets it.

#include "tests/support/loopback_server.h"
#include "tests/support/scoped_env.h"

#include <gtest/gtest.h>

namespace test_support {

class ProxyFixture : public testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new TestPki(); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    void SetUp() override {
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY", "no_proxy",
                                 "NO_PROXY"})
            env_.unset(name);
    }

    inline static TestPki* pki_ = nullptr;
    ScopedEnv env_;
};

}  // namespace test_support
