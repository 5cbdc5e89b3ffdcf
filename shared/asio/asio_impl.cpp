// The one translation unit that compiles Asio, its TLS layer and Beast; every other file only
// includes their headers (separate compilation keeps the build fast).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
