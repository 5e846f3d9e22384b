#pragma once
// Whether a text has the time stamp's form "MM/DD/YY HH:MM:SS.mmm": 21 characters, digits where
// digits belong and the separators in their places.

#include <cctype>
#include <string_view>

inline bool HasStampForm(std::string_view text) {
    constexpr std::string_view FORM = "dd/dd/dd dd:dd:dd.ddd";
    if (text.size() != FORM.size())
        return false;
    for (size_t i = 0; i < FORM.size(); ++i) {
        bool bDigit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (FORM[i] == 'd' ? !bDigit : text[i] != FORM[i])
            return false;
    }
    return true;
}
