#pragma once
// How similar a search text is to a name: the device list keeps a device
// when the score of the search text against its name is at least 0.2. Both
// texts are cut into words, words are paired by their common prefix (ASCII
// letters without case), the best pairs are taken greedily, and the score is
// (pairs taken) x (sum of their pair scores) / (words of the longer text).
// Two equal texts of k words score k; one matching word in a long name scores
// below 1.

#include "foundation/WideText.h"

#include <vector>

// Appends the words of the text in order: maximal runs of '0'-'9', 'A'-'Z'
// and 'a'-'z'; every other unit separates words.
void SplitIntoWords(WideStringView wsvText, std::vector<WideString>& words);

// The score of the search text against the name, 0 or more; 0 when either
// text has no word.
double ComputeWordsSimilarity(WideStringView wsvSearch, WideStringView wsvName);
