#pragma once

// GUI-free building blocks of the poll cycle.
