-- String building: appends "ab" n times to a growing string.
local function build(n)
  local s = ""
  local i = 1
  while i <= n do
    s = s .. "ab"
    i = i + 1
  end
  return i
end

dofile((arg[0]:match("^(.*)/[^/]*$") or ".") .. "/../lua_main.lua")(build, 20000)
