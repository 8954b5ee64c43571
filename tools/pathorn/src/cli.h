#pragma once
// The command line of `pathorn`.
