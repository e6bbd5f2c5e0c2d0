-- Screen words for the wanxiang schema: the same translator as
-- screen_words.lua, which is installed beside this file, under the module
-- name the wanxiang schema lists.
return require("screen_words")
