#pragma once

// A shared library that a program of a user's build needs beside it.
#if defined(_WIN32) && defined(BESIDE_LIBRARY_BUILDING)
#define BESIDE_LIBRARY_API __declspec(dllexport)
#elif defined(_WIN32)
#define BESIDE_LIBRARY_API __declspec(dllimport)
#else
#define BESIDE_LIBRARY_API __attribute__((visibility("default")))
#endif

extern "C" BESIDE_LIBRARY_API int beside_library_loaded();
