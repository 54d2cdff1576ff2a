// The one translation unit that compiles Boost.JSON and Boost.URL (Debian ships them header-only).
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
