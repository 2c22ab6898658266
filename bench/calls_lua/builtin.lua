-- Builtin calls: a library function that writes an empty text, n times.
local write = io.write

local function loop(n)
  local i = 1
  while i <= n do
    write("")
    i = i + 1
  end
  return i
end

dofile((arg[0]:match("^(.*)/[^/]*$") or ".") .. "/../lua_main.lua")(loop, 1000000)
