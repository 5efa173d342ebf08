#include "ETWMonitorCommon/Utility/GlobalLocale.h"

#include <clocale>
#include <cstdio>
#include <exception>
#include <iostream>
#include <locale>

#include <boost/filesystem/path.hpp>

#include "ETWMonitorCommon/Utility/TextConversion.h"

void setupGlobalLocale() {
    if (std::setlocale(LC_CTYPE, "en_US.UTF-8") == nullptr) {
        std::perror("set C locale");
        // The C library always has its built-in UTF-8 locale, so character classes and
        // multibyte conversion still speak UTF-8 on hosts that lack the generated one.
        if (std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr) {
            static bool told = false;
            if (!told) {
                told = true;
                std::fputs("Locale en_US.UTF-8 is not installed; using C.UTF-8\n", stderr);
            }
        }
    }
    try {
        std::locale::global(utils::makeUtf8Locale(false));
        boost::filesystem::path::imbue(std::locale());
        const std::locale streams(std::locale(), std::locale(""), std::locale::ctype);
        for (std::ostream* stream : {&std::cout, &std::cerr, &std::clog}) {
            stream->imbue(streams);
            stream->rdbuf()->pubimbue(streams);
        }
    } catch (const std::exception& e) {
        std::cerr << "Failed to configure global locale: " << e.what() << "\n";
    }
}
