-- A string method's result added to a sum.
local function method(n)
  local s = "object version"
  local acc = 0
  local i = 1
  while i <= n do
    acc = acc + s:len()
    i = i + 1
  end
  return acc
end

dofile((arg[0]:match("^(.*)/[^/]*$") or ".") .. "/../lua_main.lua")(method, 2000000)
