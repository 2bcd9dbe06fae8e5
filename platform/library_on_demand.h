#pragma once
// A shared library opened when it is first needed rather than at start
// (Linux): the stand-ins in curl_on_demand.cpp and crypto_on_demand.cpp
// look up the real functions through it.
#include <string>

namespace platform {

class LibraryOnDemand {
public:
    // Opens soname with its own symbols kept to itself.
    explicit LibraryOnDemand(const char* soname);

    // Sets slot to the named function; a missing one makes failure() name it.
    template <typename Function>
    void find(Function*& slot, const char* name) {
        slot = reinterpret_cast<Function*>(address(name));
    }

    bool ok() const { return _failure.empty(); }
    // Why the library or one of its functions is missing ("" when ok()).
    const std::string& failure() const { return _failure; }

private:
    void* address(const char* name);

    std::string _soname;
    void* _handle = nullptr;
    std::string _failure;
};

}  // namespace platform
