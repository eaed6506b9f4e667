#pragma once
#include "zo_test/forms.hpp"
