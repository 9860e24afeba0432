// Asio's SSL layer compiled once for the fake control plane (the tree's Asio
// and Beast are compiled separately; SSL is only needed here).
#include <boost/asio/ssl/impl/src.hpp>
