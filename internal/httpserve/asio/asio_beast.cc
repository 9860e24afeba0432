// Asio and Beast compiled once for the whole tree: every target that uses
// them links tovra::asio, which carries the separate-compilation switches.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
