#include "app/invoke_handler.hpp"
