#pragma once
// Switches the C locale and the global C++ locale for one test and puts both back,
// so that no test depends on what another left behind.

#include <clocale>
#include <locale>
#include <string>

#include <gtest/gtest.h>

class LocaleGuard {
public:
    explicit LocaleGuard(const char* name)
        : savedC_(std::setlocale(LC_ALL, nullptr)), savedGlobal_(std::locale()) {
        if (std::setlocale(LC_ALL, name) == nullptr) {
            ADD_FAILURE() << "locale " << name << " is not installed (scripts/install-deps.sh)";
            return;
        }
        std::locale::global(std::locale(name));
    }
    ~LocaleGuard() {
        std::locale::global(savedGlobal_);
        std::setlocale(LC_ALL, savedC_.c_str());
    }
    LocaleGuard(const LocaleGuard&) = delete;
    LocaleGuard& operator=(const LocaleGuard&) = delete;

private:
    std::string savedC_;
    std::locale savedGlobal_;
};
