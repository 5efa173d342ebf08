#pragma once
// The process's locale, set up once at the very start of the program, before any other
// thread runs: the C library's character type becomes en_US.UTF-8 (C.UTF-8 where that
// locale is not installed), and the C++ global locale, the path library and the standard
// streams convert wide text to and from UTF-8. Failures are written to the standard error
// stream and never stop the program. Not thread-safe.

void setupGlobalLocale();
