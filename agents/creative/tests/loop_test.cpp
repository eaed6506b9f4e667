#include <gtest/gtest.h>

#include "scripted_model.hpp"
