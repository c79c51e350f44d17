// Asio's compiled part (scheduler, reactor, error categories): every other file includes Asio
// with BOOST_ASIO_SEPARATE_COMPILATION and links this one.
#include <boost/asio/impl/src.hpp>
