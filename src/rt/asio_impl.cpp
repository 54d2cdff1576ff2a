// The one translation unit that compiles Asio, its TLS layer and Beast, so that every other
// file only includes their declarations (BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
