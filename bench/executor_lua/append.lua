-- Array append and indexed read: a[i] = i by append, then the sum of a[i] (i from 0).
local function append(n)
  local a = {}
  local acc = 0
  local i = 0
  while i < n do
    a[#a + 1] = i
    acc = acc + a[i + 1]
    i = i + 1
  end
  return acc
end

dofile((arg[0]:match("^(.*)/[^/]*$") or ".") .. "/../lua_main.lua")(append, 1000000)
