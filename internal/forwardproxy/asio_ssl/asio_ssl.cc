// Asio's TLS layer compiled once, beside the rest of Asio (tovra::asio).
#include <boost/asio/ssl/impl/src.hpp>
